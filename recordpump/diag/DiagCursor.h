// A cursor over one diagnostic table: rows a page at a time, as typed values for the
// query register and as separated text for the debug log.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class PICTypeList;
class RegisteredMemoryBlob;

namespace RH_DiagMod
{
// Column type codes as ODBC gives them: long text, 32-bit integer, double.
constexpr uint32_t kTextColumn = 0xFFFFFFFFu;
constexpr uint32_t kIntegerColumn = 4;
constexpr uint32_t kDoubleColumn = 8;

struct ColumnSet
{
    std::vector<QOString> names;
    std::vector<uint32_t> types;
};

class Cursor
{
public:
    virtual ~Cursor();

    // The most rows one fetch delivers.
    virtual uint32_t PageSize();
    // Whole seconds.
    virtual uint32_t GetLastFetchTime() = 0;
    virtual void SetLastFetchTime(double seconds) = 0;
    // Prepares the next page.
    virtual void Rewind() = 0;
    virtual const ColumnSet& GetColumns() = 0;
    // Further rows may follow the current page.
    virtual bool MoreToCome() = 0;
    // False when the page has no more rows.
    virtual bool WriteRow(std::ostream& out, char separator) = 0;
    // Null when the page has no more rows.
    virtual PICTypeList* NextRow(RegisteredMemoryBlob* blob) = 0;
    // The next Rewind starts again with the first page.
    virtual void Restart() = 0;
    virtual uint32_t PageRowCount() = 0;
};

using CursorReference = ReferenceHandle<Cursor>;
} // namespace RH_DiagMod
