// Connection strings: "key=value" items separated by ";". Blanks around keys and
// values are dropped, keys compare without case, and a value may be quoted as "..."
// (a doubled quote inside stands for one) or {...} (a doubled "}" for one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Ado
{

struct ConnectionItem
{
    std::string key;
    std::string value;
};

class ConnectionString
{
public:
    // Raises _com_error E_FAIL naming the item and what is wrong with it; the
    // text itself (it may hold a password) never appears in the error.
    static ConnectionString Parse(std::string_view text);

    // The value of the last item with this key, nullptr when there is none.
    const std::string* Find(std::string_view key) const;
    const std::vector<ConnectionItem>& Items() const { return items_; }

private:
    std::vector<ConnectionItem> items_;
};

// Case-insensitive comparison of ASCII keys.
bool KeyEquals(std::string_view a, std::string_view b);

} // namespace Ado
