/*
 * Builds a label by putting an ordinal, its enumeration text and a device label into one of two
 * formats. The setters store the configuration and clear a cached validity, which IsValid works
 * out again on demand. FormatLabel goes on only when that holds, picks the active or inactive
 * format by looking for the trigger in the device label, and has the format expand itself. The
 * fields are public, so a change made past the setters leaves the cached validity as it was.
 */
#include "meterbridge/maps/DynamicLabel.h"

#include <string>

#include "tools/utils/QOXmsg.h"

namespace
{

const QOString kEnumValue("$EV");
const QOString kEnumOrdinal("$EO");
const QOString kDeviceLabel("$DL");

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value));
}

} // namespace

bool ReplaceFirst(QOString& text, const QOString& find, const QOString& replacement)
{
    const uint32_t at = text.Index(find);
    // An empty search text replaces nothing, whatever Index returns for it.
    if (at == QOString::NPOS || find.IsEmpty()) {
        return false;
    }
    text.Replace(at, find.Length(), replacement);
    return true;
}

namespace XLKYR
{

// The token flags are worked out here once; IsValid and Expand rely on them, so the text must not
// be set without them.
void DynamicLabel::LabelFormat::Set(const QOString& format)
{
    text = format;
    hasDL = format.Contains(kDeviceLabel);
    hasEO = format.Contains(kEnumOrdinal);
    hasEV = format.Contains(kEnumValue);
}

void DynamicLabel::LabelFormat::Expand(uint32_t ordinal, const QOString& enumText, const QOString& deviceLabel,
                                       QOString& out) const
{
    // Each step works on the result of the one before. "$DL: $EV ($EO)" with label "Pump", text
    // "Open" and ordinal 2 becomes "Pump: Open (2)".
    out = text;
    if (hasDL) {
        ReplaceFirst(out, kDeviceLabel, deviceLabel);
    }
    if (hasEO) {
        ReplaceFirst(out, kEnumOrdinal, Decimal(ordinal));
    }
    if (hasEV) {
        ReplaceFirst(out, kEnumValue, enumText);
    }
}

DynamicLabel::DynamicLabel() = default;

DynamicLabel::~DynamicLabel() = default;

void DynamicLabel::SetEnumOrdinalHandle(uint32_t handle)
{
    EnumOrdinalHandle = handle;
    valid_ = false;
}

void DynamicLabel::SetDeviceLabelHandle(uint32_t handle)
{
    DeviceLabelHandle = handle;
    valid_ = false;
}

void DynamicLabel::SetEnumeration(const IRefPtr<EnumerationInfo>& list)
{
    enumeration = list;
    valid_ = false;
}

void DynamicLabel::SetDeviceLabelTrigger(const QOString& text)
{
    const uint32_t bar = text.Index("|");
    // "Motor|M" gives the trigger "Motor" and the replacement "M", split at the first bar. A lone
    // "|" is itself the trigger. The separate flag lets an empty replacement count as given.
    if (text.Length() > 1 && bar != QOString::NPOS) {
        DeviceLabelTrigger = text.SubString(0, bar);
        triggerReplacementGiven = true;
        triggerReplacement = text.SubString(bar + 1, text.Length());
    } else {
        DeviceLabelTrigger = text;
    }
    valid_ = false;
}

void DynamicLabel::SetActiveFormat(const QOString& format)
{
    ActiveFormat.Set(format);
    valid_ = false;
}

void DynamicLabel::SetInactiveFormat(const QOString& format)
{
    InactiveFormat.Set(format);
    valid_ = false;
}

bool DynamicLabel::IsValid()
{
    // Only a positive result is cached; an invalid label is checked again on each call.
    if (valid_) {
        return true;
    }
    bool ok = true;
    if ((ActiveFormat.hasEV || InactiveFormat.hasEV) && (EnumOrdinalHandle == 0 || !enumeration)) {
        ok = false;
    }
    // A trigger needs the device label's register even when neither format shows the label,
    // because the choice of format depends on it.
    if ((ActiveFormat.hasDL || InactiveFormat.hasDL || !DeviceLabelTrigger.IsEmpty()) && DeviceLabelHandle == 0) {
        ok = false;
    }
    valid_ = ok;
    return ok;
}

bool DynamicLabel::FormatLabel(uint32_t ordinal, const QOString& deviceLabel, QOString& out)
{
    if (!IsValid()) {
        return false;
    }
    // With no trigger the active format applies whenever it has text. Without that text the
    // inactive one is used, even if the trigger matches.
    const bool active = !ActiveFormat.text.IsEmpty() &&
                        (DeviceLabelTrigger.IsEmpty() || deviceLabel.Contains(DeviceLabelTrigger));
    const LabelFormat& format = active ? ActiveFormat : InactiveFormat;
    if (format.text.IsEmpty()) {
        return false;
    }
    QOString enumText;
    // The enumeration is consulted only if the chosen format shows its text, so an ordinal without
    // text does no harm to a format that leaves "$EV" out.
    if (format.hasEV) {
        if (!enumeration || !enumeration->GetText(ordinal, enumText, QOString())) {
            throw QOXmsg("Could not obtain a value from enumeration '" +
                         (enumeration ? enumeration->Name() : QOString()) + "' for ordinal=" + Decimal(ordinal));
        }
    }
    // The replacement is made on a copy, after the unchanged label has decided the format. With
    // "Motor|M", "Motor 1" selects the active format and is shown as "M 1".
    QOString label = deviceLabel;
    if (triggerReplacementGiven && !DeviceLabelTrigger.IsEmpty()) {
        ReplaceFirst(label, DeviceLabelTrigger, triggerReplacement);
    }
    format.Expand(ordinal, enumText, label, out);
    return true;
}

QOString DynamicLabel::Describe() const
{
    return "Ordinal Handle=" + Decimal(EnumOrdinalHandle) +
           "; Enumeration Name=" + (enumeration ? enumeration->Name() : QOString()) +
           "; Enumeration Found=" + (enumeration ? "yes" : "no") +
           "; Device Label Handle=" + Decimal(DeviceLabelHandle) + "; Device Label Trigger=" + DeviceLabelTrigger +
           "; Active Format=" + ActiveFormat.text + "; Inactive Format=" + InactiveFormat.text;
}

} // namespace XLKYR
