/*
 * Builds, copies and frees the binary trees that hold a parsed query. The nodes start with both
 * children null, and whoever holds a root releases it and all below it through DeleteQueryTree.
 */
#include "recordpump/sqlparse/QueryTree.h"

#include <utility>
#include <vector>

QueryNode* NewQueryNode(uint32_t kind, const QOString& text)
{
    auto* node = new QueryNode;
    node->kind = kind;
    node->text = text;
    return node;
}

QueryNode* CloneQueryTree(const QueryNode* tree)
{
    if (!tree) {
        return nullptr;
    }
    QueryNode* copy = NewQueryNode(tree->kind, tree->text);
    // Each pair is a source node and its copy whose children are still missing; a child's copy is
    // linked in before it is queued, so copy already reaches it.
    std::vector<std::pair<const QueryNode*, QueryNode*>> pending{{tree, copy}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        if (from->left) {
            to->left = NewQueryNode(from->left->kind, from->left->text);
            pending.emplace_back(from->left, to->left);
        }
        if (from->right) {
            to->right = NewQueryNode(from->right->kind, from->right->text);
            pending.emplace_back(from->right, to->right);
        }
    }
    return copy;
}

void DeleteQueryTree(QueryNode* tree)
{
    std::vector<QueryNode*> pending;
    if (tree) {
        pending.push_back(tree);
    }
    while (!pending.empty()) {
        QueryNode* node = pending.back();
        pending.pop_back();
        // The children are queued first, because their pointers are lost with the node.
        if (node->left) {
            pending.push_back(node->left);
        }
        if (node->right) {
            pending.push_back(node->right);
        }
        delete node;
    }
}
