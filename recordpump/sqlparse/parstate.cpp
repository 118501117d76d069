/*
 * Gives the parse result value semantics over raw tree pointers: copying clones the trees, and
 * assignment and destruction both delete the held ones through Clear.
 */
#include "recordpump/sqlparse/parstate.h"

namespace
{
std::vector<QueryNode*> CloneAll(const std::vector<QueryNode*>& trees)
{
    std::vector<QueryNode*> copies;
    copies.reserve(trees.size());
    // A null entry, the mark of a SELECT without WHERE, stays null and keeps its place.
    for (const QueryNode* tree : trees) {
        copies.push_back(CloneQueryTree(tree));
    }
    return copies;
}

void DeleteAll(std::vector<QueryNode*>& trees)
{
    for (QueryNode* tree : trees) {
        DeleteQueryTree(tree);
    }
    // Dropping the pointers keeps a later Clear, such as the destructor's, from deleting the trees
    // twice.
    trees.clear();
}
} // namespace

ParserState::ParserState(const ParserState& other)
{
    *this = other;
}

ParserState& ParserState::operator=(const ParserState& other)
{
    // Without this test Clear would delete the trees that are about to be cloned.
    if (this == &other) {
        return *this;
    }
    Clear();
    tables = other.tables;
    orderBy = CloneAll(other.orderBy);
    for (const auto& list : other.selectLists) {
        selectLists.push_back(CloneAll(list));
    }
    conditions = CloneAll(other.conditions);
    columns = other.columns;
    rows = other.rows;
    text = other.text;
    return *this;
}

ParserState::~ParserState()
{
    Clear();
}

void ParserState::Clear()
{
    tables.clear();
    DeleteAll(orderBy);
    for (auto& list : selectLists) {
        DeleteAll(list);
    }
    selectLists.clear();
    DeleteAll(conditions);
    columns.clear();
    rows.clear();
    text = QOString();
}
