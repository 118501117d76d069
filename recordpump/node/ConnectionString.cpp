#include "ConnectionString.h"

const char* const kUserIdKey = "User Id=";
const char* const kPasswordKey = "Password=";
const char* const kIntegratedSecurityKey = "Integrated Security=";
const char* const kConnectTimeoutKey = "Connect Timeout=";
const char* const kProviderKey = "Provider=";

namespace
{

const char* const kCredentialKeys[] = {kUserIdKey, kPasswordKey, kIntegratedSecurityKey};

} // namespace

void RemoveConnectionStringItem(QOString& text, const char* key)
{
    if (text.IsEmpty()) {
        return;
    }
    const uint32_t start = text.Index(key);
    if (start == QOString::NPOS) {
        return;
    }
    const uint32_t end = text.Index(";", start);
    if (end == QOString::NPOS) {
        return;
    }
    uint32_t length = end - start + 1;
    if (end + 1 < text.Length() && text[end + 1] == ' ') {
        ++length;
    }
    text.Replace(start, length, QOString());
}

QOString StripConnectionStringCredentials(const QOString& text)
{
    QOString copy = text;
    for (const char* key : kCredentialKeys) {
        RemoveConnectionStringItem(copy, key);
    }
    return copy;
}

QOString GetConnectionStringItem(const QOString& text, const char* key)
{
    if (text.IsEmpty()) {
        return QOString();
    }
    const uint32_t start = text.Index(key);
    if (start == QOString::NPOS) {
        return QOString();
    }
    const uint32_t from = start + uint32_t(std::char_traits<char>::length(key));
    const uint32_t end = text.Index(";", start);
    return text.SubString(from, end == QOString::NPOS ? text.Length() - from : end - from);
}

void AppendConnectionStringItem(QOString& text, const char* key, const QOString& value)
{
    if (value.IsEmpty()) {
        return;
    }
    if (!text.IsEmpty()) {
        text += "; ";
    }
    text += key;
    text += value;
}

void CopyConnectionStringCredentials(const QOString& source, QOString& target)
{
    target = StripConnectionStringCredentials(target);
    for (const char* key : kCredentialKeys) {
        AppendConnectionStringItem(target, key, GetConnectionStringItem(source, key));
    }
    const QOString timeout = GetConnectionStringItem(target, kConnectTimeoutKey);
    if (!timeout.IsEmpty()) {
        RemoveConnectionStringItem(target, kConnectTimeoutKey);
        AppendConnectionStringItem(target, kConnectTimeoutKey, timeout);
    }
}
