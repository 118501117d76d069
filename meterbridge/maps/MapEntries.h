// Ordinal-to-text lists of map entries: enumerations, configuration values and
// configuration labels, and the typed values they stand for.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class KYRObj;
class PICType;
class RegisteredMemoryBlob;
class StringArrayType;

class EnumerationInfo : public RefBase
{
public:
    explicit EnumerationInfo(const QOString& name);
    ~EnumerationInfo() override;

    // Throws QOXmsg on a repeated ordinal; nothing is added then.
    void AddOption(uint32_t ordinal, const QOString& text);

    // A value made in the blob, or null; the register may be null.
    virtual PICType* GetValue(uint32_t ordinal, RegisteredMemoryBlob* blob, const KYRObj* reg,
                              const QOString& fallback);
    // The ordinal's text, else the fallback, else the default text; false (and the
    // text untouched) when none of them is there.
    virtual bool GetText(uint32_t ordinal, QOString& text, const QOString& fallback) const;
    virtual bool FindOrdinal(const QOString& text, uint32_t& ordinal) const;

    bool HasValue(uint32_t ordinal);
    // The texts in ordinal order, each once.
    StringArrayType* GetOptionTexts(RegisteredMemoryBlob* blob) const;

    const QOString& Name() const noexcept { return name_; }
    const QOString& DefaultText() const noexcept { return defaultText_; }
    void SetDefaultText(const QOString& text) { defaultText_ = text; }
    const std::vector<uint32_t>& Ordinals() const noexcept { return ordinals_; }
    // Null when the ordinal has no text.
    const QOString* OwnText(uint32_t ordinal) const;

protected:
    void Add(const char* duplicateMessage, uint32_t ordinal, const QOString& text);
    // A number for boolean and numeric registers when the text reads as one, else the text.
    static PICType* ValueFromText(const QOString& text, const KYRObj* reg, RegisteredMemoryBlob* blob);

private:
    QOString name_;
    QOString defaultText_;
    std::vector<uint32_t> ordinals_;
    std::unordered_map<uint32_t, QOString> texts_;
};

class ConfigLabelInfo : public EnumerationInfo
{
public:
    explicit ConfigLabelInfo(const QOString& name);
    ~ConfigLabelInfo() override;

    void AddLabel(uint32_t ordinal, const QOString& text);
    // Always text; the first "{LBL}" becomes the register's label. Throws QOXmsg when
    // the ordinal has no label.
    PICType* GetValue(uint32_t ordinal, RegisteredMemoryBlob* blob, const KYRObj* reg,
                      const QOString& fallback) override;

    // The register whose labels the list gives; 0 for a list of one entry.
    uint32_t handle = 0;
};

class ConfigValueInfo : public EnumerationInfo
{
public:
    explicit ConfigValueInfo(const QOString& name);
    ~ConfigValueInfo() override;

    void AddValue(uint32_t ordinal, const QOString& text);
    // Only the list's own texts; "-NA-" is an exception value with code 5.
    PICType* GetValue(uint32_t ordinal, RegisteredMemoryBlob* blob, const KYRObj* reg,
                      const QOString& fallback) override;
};
