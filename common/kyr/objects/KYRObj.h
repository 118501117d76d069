// Descriptions of a node's objects, modules and managers as a tree holds them: plain
// data that copies itself and writes itself as a ".dat" record and as an XML element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "kyr/base/InputClassesList.h"
#include "kyr/objects/ObjList.h"
#include "tools/utils/QOString.h"

// Only named through pointers here, so that files without XML skip the DOM and COM headers.
struct IXMLDOMDocument;
struct IXMLDOMNode;

// Required security level per method number, iterated in the order the methods were
// first set.
class SecurityLevels
{
public:
    using Entry = std::pair<uint32_t, uint32_t>;

    // A method set again keeps its place and takes the new level.
    void Set(uint32_t method, uint32_t level);
    // 0 when the method has no level.
    uint32_t Find(uint32_t method) const noexcept;
    bool Contains(uint32_t method) const noexcept;
    size_t Entries() const noexcept { return entries_.size(); }

    std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

using Descriptors = std::vector<QOString>;

class KYRObj
{
public:
    // Owned arguments may be null; ownership passes to the description.
    KYRObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* label, QOString* comment,
           Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels);
    KYRObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    // Deep copy without the list.
    KYRObj(const KYRObj& other);
    KYRObj& operator=(const KYRObj&) = delete;
    virtual ~KYRObj();

    // The object's record, or only its handle when the handle is in written.
    virtual void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const;
    // The object's element under parent, or its reference form when already written.
    // Never overridden.
    virtual void WriteXmlCommon(IXMLDOMDocument* doc, IXMLDOMNode* parent, Uint32Bag& written) const;
    // The class's attributes and children on the object's element.
    virtual void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const;
    // The record's first line.
    virtual void WriteSavedAs(std::ostream& os, uint16_t& depth) const;
    virtual KYRObj* Clone() const;
    virtual QOString ClassName() const;

    void SetName(const QOString& name) { this->name = name; }
    // Kept only when given and different from the name; otherwise deleted.
    void SetLabel(QOString* label);
    void SetDisplayName(QOString* displayName);
    // Takes ownership; the old comment is deleted.
    void SetComment(QOString* comment) { this->comment.reset(comment); }

    const QOString* Label() const noexcept { return label_.get(); }
    const QOString& LabelOrName() const noexcept { return label_ ? *label_ : name; }
    const QOString& DisplayName() const noexcept;
    // 0 without a level for the method.
    uint32_t HasSecurityLevel(uint32_t method) const noexcept;

    uint32_t handle;
    uint32_t classId;
    uint32_t parent;
    QOString name;
    std::unique_ptr<SecurityLevels> securityLevels;
    std::unique_ptr<QOString> comment;
    std::unique_ptr<Descriptors> descriptors;
    // The list holding this object; not owned.
    ObjList* objectList;

private:
    std::unique_ptr<QOString> label_;
    std::unique_ptr<QOString> displayName_;
};

class ModuleObj : public KYRObj
{
public:
    ModuleObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* label,
              QOString* comment, Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels,
              bool state, uint32_t setupCount, uint32_t updateCount, QOString* updatePeriod,
              InputClassesList* inputClasses, std::vector<CompleteObjectHandle>* inputs, std::vector<uint32_t>* outputs,
              std::vector<uint32_t>* setups, std::vector<QOString>* inputNames);
    ModuleObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    ModuleObj(const ModuleObj& other);
    ~ModuleObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    bool state = false;
    uint32_t setupCount = 0;
    uint32_t updateCount = 0;
    std::unique_ptr<QOString> updatePeriod;
    std::unique_ptr<InputClassesList> inputClasses;
    std::unique_ptr<std::vector<CompleteObjectHandle>> inputs;
    std::unique_ptr<std::vector<uint32_t>> outputs;
    std::unique_ptr<std::vector<uint32_t>> setups;
    std::unique_ptr<std::vector<QOString>> inputNames;

private:
    void WriteHandles(std::ostream& os, uint16_t& depth, Uint32Bag& written, const char* keyword,
                      const std::vector<uint32_t>& handles) const;
};

class ManagerObj : public ModuleObj
{
public:
    ManagerObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* label,
               QOString* comment, Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels,
               bool state, uint32_t setupCount, uint32_t updateCount, QOString* updatePeriod,
               InputClassesList* inputClasses, std::vector<CompleteObjectHandle>* inputs,
               std::vector<uint32_t>* outputs, std::vector<uint32_t>* setups, std::vector<QOString>* inputNames,
               uint32_t managedClass, uint32_t aggregateSetupCounter, uint32_t capacity, int32_t collectiveState);
    ManagerObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name);
    ManagerObj(const ManagerObj& other);
    ~ManagerObj() override;

    void WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const override;
    void WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const override;
    void WriteSavedAs(std::ostream& os, uint16_t& depth) const override;
    KYRObj* Clone() const override;
    QOString ClassName() const override;

    uint32_t managedClass = 0;
    uint32_t aggregateSetupCounter = 0;
    uint32_t capacity = 0;
    int32_t collectiveState = 0;
};

// "<length>" and the bytes unchanged.
void WriteCountedText(std::ostream& os, const QOString& text);
// Between double quotes, or length-prefixed when a quote or a final backslash would
// end the quoted text elsewhere than the reader expects.
void WriteQuotedOrCountedText(std::ostream& os, const QOString& text);

// The contents of a module's "t:OH" or "t:SH": objects of the list not yet written in
// full, every other handle as "t:H".
void WriteHandleList(IXMLDOMDocument* doc, IXMLDOMNode* listElement, const std::vector<uint32_t>& handles,
                     const ObjList* objectList, Uint32Bag& written);
