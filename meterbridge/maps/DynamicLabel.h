// A register label made from the device's state: an ordinal register's value through
// an enumeration, and the text another register holds (the device label).
#pragma once

#include <cstdint>

#include "meterbridge/maps/MapEntries.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// Replaces the first occurrence; false when there is none.
bool ReplaceFirst(QOString& text, const QOString& find, const QOString& replacement);

namespace XLKYR
{

class DynamicLabel : public RefBase
{
public:
    struct LabelFormat
    {
        bool hasDL = false;
        bool hasEV = false;
        bool hasEO = false;
        QOString text;

        void Set(const QOString& format);
        // Only the first occurrence of each token, in the order $DL, $EO, $EV.
        void Expand(uint32_t ordinal, const QOString& enumText, const QOString& deviceLabel, QOString& out) const;
    };

    DynamicLabel();
    ~DynamicLabel() override;

    // The attribute setters; each clears the cached validity.
    void SetEnumOrdinalHandle(uint32_t handle);
    void SetDeviceLabelHandle(uint32_t handle);
    // Null when the map has no enumeration of the name.
    void SetEnumeration(const IRefPtr<EnumerationInfo>& enumeration);
    // "trigger|replacement" when longer than one character and holding a bar.
    void SetDeviceLabelTrigger(const QOString& text);
    void SetActiveFormat(const QOString& format);
    void SetInactiveFormat(const QOString& format);

    bool IsValid();
    // False (out untouched) when invalid or the chosen format is empty. Throws QOXmsg
    // when "$EV" finds no text for the ordinal.
    bool FormatLabel(uint32_t ordinal, const QOString& deviceLabel, QOString& out);
    QOString Describe() const;
    bool InUse() const noexcept { return !ActiveFormat.text.IsEmpty(); }

    uint32_t DeviceLabelHandle = 0;
    uint32_t EnumOrdinalHandle = 0;
    QOString DeviceLabelTrigger;
    bool triggerReplacementGiven = false;
    QOString triggerReplacement;
    LabelFormat ActiveFormat;
    LabelFormat InactiveFormat;
    IRefPtr<EnumerationInfo> enumeration;

private:
    bool valid_ = false;
};

} // namespace XLKYR
