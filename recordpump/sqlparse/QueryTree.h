// The query tree: a node per token the parser kept, owning its two children.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"

struct QueryNode
{
    // A token code, or QueryCode::OrderItem.
    uint32_t kind = 0;
    QOString text;
    QueryNode* left = nullptr;
    // The second operand, or the next element of a value list.
    QueryNode* right = nullptr;
};

QueryNode* NewQueryNode(uint32_t kind, const QOString& text);
// Deep copies and deletes; they walk with a stack of their own, since AND and OR chains
// and value lists grow with the query's length.
QueryNode* CloneQueryTree(const QueryNode* tree);
void DeleteQueryTree(QueryNode* tree);
