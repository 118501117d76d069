// Descriptions of a node's registers: the value's time and text (with the structured
// value a tree file may give), and what each kind of register adds (bounds,
// enumeration texts, on and off names, array depth, log position, allowed classes,
// calendar texts).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "kyr/objects/HYPType.h"
#include "kyr/objects/KYRObj.h"
#include "tools/utils/QOXmsg.h"

// Values are only passed by pointer here; the typed-value headers stay with the files that use them.
class PICType;
class RegisteredMemoryBlob;

class RegisterObj : public KYRObj
{
public:
    class BlobCannotBeNull : public QOXmsg
    {
    public:
        // "Blob Cannot Be Null".
        BlobCannotBeNull();
        ~BlobCannotBeNull() override;
    };

    RegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue);
    RegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    RegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, const QOString& valueText);
    RegisterObj(const RegisterObj& other);
    ~RegisterObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    // The value in the arena: the parsed value text, else an ExceptionType of code 5
    // holding a VoidType. A null arena throws BlobCannotBeNull.
    PICType* MakeValue(RegisteredMemoryBlob* arena) const;
    // The value text parsed in the arena; null without a value text. A null arena
    // throws BlobCannotBeNull.
    PICType* ParseValue(RegisteredMemoryBlob* arena) const;
    // Takes ownership; the old text is deleted.
    void SetValueText(QOString* text) { valueText.reset(text); }
    // The value's text form (fixed notation, precision 16, several lines); null clears.
    void SetValue(const PICType* value);
    // Registers of the security-user and security-options modules, whose values are
    // never written out.
    bool IsSecurityRegister() const noexcept;

    uint32_t time = 0;
    std::unique_ptr<QOString> valueText;
    std::unique_ptr<HYPType> hypValue;
};

class CalendarObj : public RegisterObj
{
public:
    CalendarObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, uint32_t activityDepth,
                QOString* calendarValue, QOString* profileValue, QOString* profileLabels, QOString* profileNames);
    CalendarObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    CalendarObj(const CalendarObj& other);
    ~CalendarObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    uint32_t activityDepth = 0;
    std::unique_ptr<QOString> calendarValue;
    std::unique_ptr<QOString> profileValue;
    std::unique_ptr<QOString> profileLabels;
    std::unique_ptr<QOString> profileNames;
};

class ArrayRegisterObj : public RegisterObj
{
public:
    ArrayRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                     QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                     SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, uint32_t depth,
                     uint32_t rollover);
    ArrayRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    ArrayRegisterObj(const ArrayRegisterObj& other);
    ~ArrayRegisterObj() override;

    void WriteText(std::ostream& os, uint16_t& level, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& level) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    uint32_t depth = 0;
    uint32_t rollover = 0;
};

class LogRegisterObj : public ArrayRegisterObj
{
public:
    LogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                   QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                   SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, uint32_t depth, uint32_t rollover,
                   uint32_t position);
    LogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    LogRegisterObj(const LogRegisterObj& other);
    ~LogRegisterObj() override;

    void WriteText(std::ostream& os, uint16_t& level, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& level) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    uint32_t position = 0;
};

class EventLogRegisterObj : public LogRegisterObj
{
public:
    EventLogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                        QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                        SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, uint32_t depth,
                        uint32_t rollover, uint32_t position, uint32_t alarmRollover);
    EventLogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    EventLogRegisterObj(const EventLogRegisterObj& other);
    ~EventLogRegisterObj() override;

    void WriteText(std::ostream& os, uint16_t& level, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& level) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    uint32_t alarmRollover = 0;
};

class BoundedObj : public RegisterObj
{
public:
    // bounds: the lower and the upper bound.
    BoundedObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
               QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
               SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, std::vector<double>* bounds);
    BoundedObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    BoundedObj(const BoundedObj& other);
    ~BoundedObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    std::unique_ptr<std::vector<double>> bounds;
};

// The text of ordinal i at position i.
using Enumerations = std::vector<QOString>;

class EnumObj : public RegisterObj
{
public:
    EnumObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
            QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
            SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, Enumerations* enumerations);
    EnumObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    EnumObj(const EnumObj& other);
    ~EnumObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    std::unique_ptr<Enumerations> enumerations;
};

class AddressRegisterObj : public RegisterObj
{
public:
    // allowedClasses: start range, end range, input type, then class ids.
    AddressRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                       QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                       SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue,
                       std::vector<uint32_t>* allowedClasses);
    AddressRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    AddressRegisterObj(const AddressRegisterObj& other);
    ~AddressRegisterObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    std::unique_ptr<std::vector<uint32_t>> allowedClasses;
};

class BoolObj : public RegisterObj
{
public:
    BoolObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
            QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
            SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, QOString* onLabel, QOString* offLabel,
            QOString* onName, QOString* offName);
    BoolObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    BoolObj(const BoolObj& other);
    ~BoolObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    std::unique_ptr<QOString> onLabel;
    std::unique_ptr<QOString> offLabel;
    std::unique_ptr<QOString> onName;
    std::unique_ptr<QOString> offName;
};

// The quoted pieces of a value text: quotes and backslashes escaped, a line feed
// written as "\n" and ending its piece, a blank or tab at position 62 or later ending
// its piece. An empty text gives none.
std::vector<QOString> SplitValueLines(const QOString& text);
// The keyword and the pieces, each continuation aligned under the first quote. An
// empty text is written as "" so that the next field starts on its own line.
void WriteQuotedLines(std::ostream& os, uint16_t& depth, const char* keyword, const QOString& text);
// The first number of a value text ("-12.5e+3" of "Value is -12.5e+3 kW"); empty when none.
QOString ValueNumberText(const QOString& text);
// The printable characters between the first and the last double quote.
QOString ValueQuotedText(const QOString& text);
