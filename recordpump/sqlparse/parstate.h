// The result of a parse: per SELECT of a UNION its table, select list and WHERE
// condition, and the ORDER BY items of the whole query. It owns every tree it holds.
#pragma once

#include <cstdint>
#include <vector>

#include "recordpump/sqlparse/QueryTree.h"
#include "tools/utils/QOString.h"

struct ColumnInfo
{
    QOString name;
    uint32_t type = 0;
};

class ParserState
{
public:
    ParserState() = default;
    ParserState(const ParserState& other);
    ParserState& operator=(const ParserState& other);
    ~ParserState();

    // Deletes every tree and empties every part.
    void Clear();

    std::vector<QOString> tables;
    std::vector<QueryNode*> orderBy;
    std::vector<std::vector<QueryNode*>> selectLists;
    // None for a SELECT without WHERE.
    std::vector<QueryNode*> conditions;

    // Filled by no operation; copied and destroyed with the rest.
    std::vector<ColumnInfo> columns;
    std::vector<std::vector<QOString>> rows;
    QOString text;
};
