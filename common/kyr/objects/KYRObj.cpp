/*
 * Builds, copies and writes a chain of tree objects, KYRObj, ModuleObj and ManagerObj, as
 * line-based text and as XML DOM elements. In both forms a derived writer runs its base's writer
 * first and then adds its own fields. Handles in outputs and setups are looked up through
 * objectList and the objects found are written nested in place, so one call can write a whole
 * subtree. The bag of written handles is shared by the entire walk: an object enters it before its
 * contents are written, and meeting it again gives little more than its handle. Optional parts are
 * held by unique_ptr, and a null one is left out of the output.
 */
#include "kyr/objects/KYRObj.h"

#include <ios>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/TreeXmlNames.h"

namespace
{

// Deep copy of an optional part: null stays null, so a part that was absent is absent in the copy
// too, and source and copy can be changed or destroyed independently.
template <class T>
std::unique_ptr<T> CopyOf(const std::unique_ptr<T>& source)
{
    return source ? std::make_unique<T>(*source) : nullptr;
}

// Kept only when given and different from the name.
void KeepIfDifferent(std::unique_ptr<QOString>& field, QOString* text, const QOString& name)
{
    // Ownership of the raw pointer is taken at once, so a text that equals the name is deleted on
    // return. The caller must pass a heap object that nothing else owns, or null.
    std::unique_ptr<QOString> given(text);
    if (given && *given != name) {
        field = std::move(given);
    } else {
        // Null and a text equal to the name both end here and also drop an earlier value. With the
        // name P1, giving P1 clears the field, while giving Pump keeps Pump.
        field.reset();
    }
}

// Leaves the stream in hexadecimal, because std::hex stays set after the call. That is why the
// decimal writes here put std::dec in front: without it a setupcount of 26 following a handle line
// would come out as 1a.
void WriteHex(std::ostream& os, uint32_t value)
{
    os << std::hex << value << '\n';
}

// One input's class list; a list without its three header values is written with
// the header of a list given by its classes alone.
void WriteInputClassLines(std::ostream& os, const std::vector<uint32_t>& classes)
{
    size_t first = InputClassesList::FirstClassPosition;
    // Only the length tells the two layouts apart. Three or more values are read as header plus
    // classes, and exactly three give a header with no class lines; one or two values are taken as
    // classes.
    if (classes.size() >= InputClassesList::FirstClassPosition) {
        os << "start_range = " << std::dec << classes[InputClassesList::StartRangePosition] << '\n';
        os << "end_range = " << std::dec << classes[InputClassesList::EndRangePosition] << '\n';
        os << "input_type = " << InputTypeName(classes[InputClassesList::InputTypePosition]) << '\n';
    } else {
        os << "start_range = " << std::dec << 1 << '\n';
        os << "end_range = " << std::dec << 1 << '\n';
        os << "input_type = " << (classes.empty() ? "pre_programmed" : "local_only") << '\n';
        // With no header to skip, writing starts at the first value. Two classes give the range 1
        // to 1, local_only and two class lines; an empty list gives the same range, pre_programmed
        // and no class line.
        first = 0;
    }
    for (size_t i = first; i < classes.size(); ++i) {
        os << ClassNameOf(classes[i]) << '\n';
    }
}

} // namespace

// Writes the length in angle brackets and then the raw text, for example <4>Pump. Since the length
// announces where the text ends, quotes, backslashes and line breaks in it need no escaping.
void WriteCountedText(std::ostream& os, const QOString& text)
{
    os << '<' << std::dec << text.Length() << '>' << text;
}

// Uses the quoted form where the closing quote stays unambiguous and the counted form otherwise.
// An empty text is written as two quotes.
void WriteQuotedOrCountedText(std::ostream& os, const QOString& text)
{
    const std::string_view view = text.View();
    // A quote inside would end the quoted form early, and a backslash at the end would run into
    // the closing quote. The test for an empty view must precede back(), which is undefined on an
    // empty view.
    if (view.find('"') != std::string_view::npos || (!view.empty() && view.back() == '\\')) {
        WriteCountedText(os, text);
        return;
    }
    os << '"' << text << '"';
}

// Keeps at most one entry per method: a known method gets the new level in its old position, a new
// one goes to the end. The writers iterate in this order, so changing a level does not reorder the
// output.
void SecurityLevels::Set(uint32_t method, uint32_t level)
{
    for (Entry& entry : entries_) {
        if (entry.first == method) {
            entry.second = level;
            return;
        }
    }
    entries_.emplace_back(method, level);
}

// Returns 0 both for a method that was not entered and for one entered with level 0; Contains
// tells the two apart.
uint32_t SecurityLevels::Find(uint32_t method) const noexcept
{
    for (const Entry& entry : entries_) {
        if (entry.first == method) {
            return entry.second;
        }
    }
    return 0;
}

bool SecurityLevels::Contains(uint32_t method) const noexcept
{
    for (const Entry& entry : entries_) {
        if (entry.first == method) {
            return true;
        }
    }
    return false;
}

// ---- KYRObj

KYRObj::KYRObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* label,
               QOString* comment, Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels)
    : handle(handle), classId(classId), parent(parent), name(name), securityLevels(securityLevels), comment(comment),
      descriptors(descriptors), objectList(objectList)
{
    // Done in the body because the label is compared with the name, which has to be initialised
    // first. The label, comment, descriptors and security levels passed in now belong to this
    // object.
    SetLabel(label);
}

// The short form has no optional parts; the null label passes through SetLabel and leaves the
// field empty.
KYRObj::KYRObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : KYRObj(handle, classId, parent, name, nullptr, nullptr, nullptr, nullptr, nullptr)
{
}

// Copies the optional parts deeply but leaves objectList null. A copied module therefore writes
// its outputs and setups as bare handles until it is given a list, instead of nesting the objects
// of the source's list.
KYRObj::KYRObj(const KYRObj& other)
    : handle(other.handle), classId(other.classId), parent(other.parent), name(other.name),
      securityLevels(CopyOf(other.securityLevels)), comment(CopyOf(other.comment)),
      descriptors(CopyOf(other.descriptors)), objectList(nullptr), label_(CopyOf(other.label_)),
      displayName_(CopyOf(other.displayName_))
{
}

KYRObj::~KYRObj() = default;

// Takes ownership of the text. The comparison is with the name at the time of this call, and a
// label equal to it is not stored, so the writers omit it.
void KYRObj::SetLabel(QOString* label)
{
    KeepIfDifferent(label_, label, name);
}

void KYRObj::SetDisplayName(QOString* displayName)
{
    KeepIfDifferent(displayName_, displayName, name);
}

// The reference points into this object, so it must not be kept beyond a later SetDisplayName or
// the object's destruction.
const QOString& KYRObj::DisplayName() const noexcept
{
    if (displayName_) {
        return *displayName_;
    }
    return LabelOrName();
}

// Returns the level itself, not a yes or no: 0 when there is no table or the method is not in it.
uint32_t KYRObj::HasSecurityLevel(uint32_t method) const noexcept
{
    return securityLevels ? securityLevels->Find(method) : 0;
}

// The caller owns the new object. Each derived class overrides this with its own type, since
// copying through this version would keep only the KYRObj part.
KYRObj* KYRObj::Clone() const
{
    return new KYRObj(*this);
}

QOString KYRObj::ClassName() const
{
    return "KYRObj";
}

void KYRObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_KYR\n";
}

// Writes the header line, the handle and the fields common to all classes. The depth is raised for
// the body and restored before returning, so callers get it back unchanged; it only counts nesting
// and puts no indentation into the stream here.
void KYRObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        WriteHex(os, handle);
        return;
    }
    // The header comes from the object's actual class, so a module started through this base
    // writer still begins with saved_as_Module.
    WriteSavedAs(os, depth);
    // Entered before the body, so that an output or setup leading back to this object finds it in
    // the bag and ends the recursion with a handle line.
    written.Insert(handle);
    WriteHex(os, handle);
    ++depth;
    os << "classid = " << ClassNameOf(classId) << '\n';
    os << "parent = ";
    WriteHex(os, parent);
    os << "name = ";
    WriteCountedText(os, name);
    os << '\n';
    if (label_) {
        os << "label = ";
        WriteCountedText(os, *label_);
        os << '\n';
    }
    // A table that exists but is empty still writes its braces; only a null one is left out. The
    // same holds for the descriptors below.
    if (securityLevels) {
        os << "securitylevels =\n{\n";
        ++depth;
        for (const SecurityLevels::Entry& entry : *securityLevels) {
            // A method without a name is written by its number, which reads back.
            const QOString method = MethodNameOf(entry.first);
            if (method.IsEmpty()) {
                os << std::dec << entry.first;
            } else {
                os << method;
            }
            os << ' ' << std::dec << entry.second << '\n';
        }
        --depth;
        os << "}\n";
    }
    if (descriptors) {
        os << "descriptors = { ";
        for (const QOString& descriptor : *descriptors) {
            WriteQuotedOrCountedText(os, descriptor);
            os << ' ';
        }
        os << "}\n";
    }
    if (comment) {
        os << "comment = ";
        WriteCountedText(os, *comment);
        os << '\n';
    }
    --depth;
}

// Entry point for one object in the XML form: creates the element, handles repeats and calls the
// class's own WriteXml for the contents. Descriptors and comment are added last, after whatever
// the derived classes wrote.
void KYRObj::WriteXmlCommon(IXMLDOMDocument* doc, IXMLDOMNode* parentNode, Uint32Bag& written) const
{
    IXMLDOMNodePtr element = TreeXml::AppendElement(doc, parentNode, TreeXml::tKYR);
    TreeXml::SetText(doc, element, TreeXml::tSA, ClassName());
    // A repeat still gets an element with its class name, but only the handle inside it.
    // WriteHandleList tests the bag beforehand and so avoids even this element.
    if (written.Contains(handle)) {
        TreeXml::AppendNumber(doc, element, TreeXml::tH, handle);
        return;
    }
    // Must precede WriteXml, which can come back to this same object through outputs and setups
    // and would otherwise recurse without end.
    written.Insert(handle);
    WriteXml(doc, element, written);
    if (descriptors) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tDs);
        for (const QOString& descriptor : *descriptors) {
            TreeXml::AppendText(doc, list, TreeXml::tD, descriptor);
        }
    }
    if (comment) {
        TreeXml::AppendText(doc, element, TreeXml::tCm, *comment);
    }
}

// Expects the handle to be in the bag already and does not test it, so a nested object has to be
// written through WriteXmlCommon, not by calling this directly.
void KYRObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag&) const
{
    TreeXml::SetNumber(doc, element, TreeXml::tH, handle);
    TreeXml::SetNumber(doc, element, TreeXml::tP, parent);
    TreeXml::SetText(doc, element, TreeXml::tN, name);
    TreeXml::SetText(doc, element, TreeXml::tCI, ClassNameOf(classId));
    if (label_) {
        TreeXml::SetText(doc, element, TreeXml::tL, *label_);
    }
    if (securityLevels) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tSL);
        for (const SecurityLevels::Entry& entry : *securityLevels) {
            IXMLDOMNodePtr level = TreeXml::AppendElement(doc, list, TreeXml::tSe);
            // A method without a name is written by number so that its level reads back.
            const QOString method = MethodNameOf(entry.first);
            if (method.IsEmpty()) {
                TreeXml::SetUnsigned(doc, level, TreeXml::tM, entry.first);
            } else {
                TreeXml::SetText(doc, level, TreeXml::tM, method);
            }
            TreeXml::SetNumber(doc, level, TreeXml::tLv, entry.second);
        }
    }
}

// ---- ModuleObj

ModuleObj::ModuleObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* label,
                     QOString* comment, Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels,
                     bool state, uint32_t setupCount, uint32_t updateCount, QOString* updatePeriod,
                     InputClassesList* inputClasses, std::vector<CompleteObjectHandle>* inputs,
                     std::vector<uint32_t>* outputs, std::vector<uint32_t>* setups, std::vector<QOString>* inputNames)
    : KYRObj(handle, classId, parent, name, label, comment, descriptors, objectList, securityLevels), state(state),
      setupCount(setupCount), updateCount(updateCount), updatePeriod(updatePeriod), inputClasses(inputClasses),
      inputs(inputs), outputs(outputs), setups(setups), inputNames(inputNames)
{
}

ModuleObj::ModuleObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : KYRObj(handle, classId, parent, name)
{
}

// The base copy leaves objectList null while outputs and setups are copied as plain handle
// numbers, so the objects they refer to are not cloned.
ModuleObj::ModuleObj(const ModuleObj& other)
    : KYRObj(other), state(other.state), setupCount(other.setupCount), updateCount(other.updateCount),
      updatePeriod(CopyOf(other.updatePeriod)), inputClasses(CopyOf(other.inputClasses)), inputs(CopyOf(other.inputs)),
      outputs(CopyOf(other.outputs)), setups(CopyOf(other.setups)), inputNames(CopyOf(other.inputNames))
{
}

ModuleObj::~ModuleObj() = default;

KYRObj* ModuleObj::Clone() const
{
    return new ModuleObj(*this);
}

QOString ModuleObj::ClassName() const
{
    return "ModuleObj";
}

void ModuleObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_Module\n";
}

void ModuleObj::WriteHandles(std::ostream& os, uint16_t& depth, Uint32Bag& written, const char* keyword,
                             const std::vector<uint32_t>& handles) const
{
    os << keyword << "\n{\n";
    ++depth;
    for (const uint32_t h : handles) {
        // Handle 0, a null objectList and a handle not found in the list all fall back to the bare
        // number, so an unresolved reference is kept in the output.
        const KYRObj* object = (h != 0 && objectList != nullptr) ? objectList->Find(h) : nullptr;
        if (object != nullptr) {
            object->WriteText(os, depth, written);
        } else {
            WriteHex(os, h);
        }
    }
    --depth;
    os << "}\n";
}

void ModuleObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    // Tested here as well as in the base, because the base returns in the same way for a repeat as
    // for a first writing. Without this test a repeated module would write its handle line
    // followed by all its module fields.
    if (written.Contains(handle)) {
        WriteHex(os, handle);
        return;
    }
    KYRObj::WriteText(os, depth, written);
    ++depth;
    if (inputs) {
        os << "inputs = \n{\n";
        // Inputs are written as complete handles and are not looked up in objectList, so the walk
        // goes down through outputs and setups only.
        for (const CompleteObjectHandle& input : *inputs) {
            input.Write(os);
            os << '\n';
        }
        os << "}\n";
    }
    if (outputs) {
        WriteHandles(os, depth, written, "outputs = ", *outputs);
    }
    if (setups) {
        WriteHandles(os, depth, written, "setups = ", *setups);
    }
    os << "setupcount = " << std::dec << setupCount << '\n';
    // Zero is expressed by leaving the line out, whereas setupcount is written even when it is 0.
    if (updateCount != 0) {
        os << "updatecount = " << std::dec << updateCount << '\n';
    }
    if (updatePeriod) {
        os << "update_period = ";
        WriteQuotedOrCountedText(os, *updatePeriod);
        os << '\n';
    }
    os << "state = " << std::dec << state << '\n';
    if (inputNames) {
        os << "inputnames = \n{\n";
        for (const QOString& inputName : *inputNames) {
            WriteCountedText(os, inputName);
            os << '\n';
        }
        os << "}\n";
    }
    if (inputClasses) {
        os << "inputclasses = \n{\n";
        for (size_t i = 0; i < inputClasses->Entries(); ++i) {
            os << "{\n";
            WriteInputClassLines(os, (*inputClasses)[i]);
            os << "}\n";
        }
        os << "}\n";
    }
    --depth;
}

// The XML counterpart of WriteHandles, with the object list passed in instead of taken from a
// member.
void WriteHandleList(IXMLDOMDocument* doc, IXMLDOMNode* listElement, const std::vector<uint32_t>& handles,
                     const ObjList* objectList, Uint32Bag& written)
{
    for (const uint32_t h : handles) {
        const KYRObj* object = nullptr;
        // The bag is tested anew for each handle, since writing an earlier entry may have nested a
        // later one. Such a handle is then appended as a number, as are 0 and handles that cannot
        // be resolved.
        if (h != 0 && !written.Contains(h) && objectList != nullptr) {
            object = objectList->Find(h);
        }
        if (object != nullptr) {
            object->WriteXmlCommon(doc, listElement, written);
        } else {
            TreeXml::AppendNumber(doc, listElement, TreeXml::tH, h);
        }
    }
}

// Adds the module's fields after the base ones. Outputs and setups may write whole objects below
// this element, so the bag has to be the one used for the rest of the walk.
void ModuleObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    KYRObj::WriteXml(doc, element, written);
    if (inputs) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tIH);
        for (const CompleteObjectHandle& input : *inputs) {
            IXMLDOMNodePtr item = TreeXml::AppendElement(doc, list, TreeXml::tCH);
            TreeXml::SetNumber(doc, item, TreeXml::tH, input.handle);
            // The node is written only when there is one; an input without it carries just its
            // handle.
            if (!input.node.IsEmpty()) {
                TreeXml::SetText(doc, item, TreeXml::tNd, input.node);
            }
        }
    }
    if (outputs) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tOH);
        WriteHandleList(doc, list, *outputs, objectList, written);
    }
    if (setups) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tSH);
        WriteHandleList(doc, list, *setups, objectList, written);
    }
    if (inputNames) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tIN);
        for (const QOString& inputName : *inputNames) {
            TreeXml::AppendText(doc, list, TreeXml::tNI, inputName);
        }
    }
    if (inputClasses) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tIC);
        for (size_t i = 0; i < inputClasses->Entries(); ++i) {
            const std::vector<uint32_t>& classes = (*inputClasses)[i];
            IXMLDOMNodePtr entry = TreeXml::AppendElement(doc, list, TreeXml::tB);
            size_t first = InputClassesList::FirstClassPosition;
            // Same length rule as in WriteInputClassLines, and the two must stay in step so that
            // both forms describe a list alike. Four values give a header and one class; two
            // values give the range 1 to 1, local_only and two classes.
            if (classes.size() >= InputClassesList::FirstClassPosition) {
                TreeXml::SetNumber(doc, entry, TreeXml::tSR, classes[InputClassesList::StartRangePosition]);
                TreeXml::SetNumber(doc, entry, TreeXml::tER, classes[InputClassesList::EndRangePosition]);
                TreeXml::SetText(doc, entry, TreeXml::tLT, InputTypeName(classes[InputClassesList::InputTypePosition]));
            } else {
                TreeXml::SetNumber(doc, entry, TreeXml::tSR, 1);
                TreeXml::SetNumber(doc, entry, TreeXml::tER, 1);
                TreeXml::SetText(doc, entry, TreeXml::tLT, classes.empty() ? "pre_programmed" : "local_only");
                first = 0;
            }
            for (size_t c = first; c < classes.size(); ++c) {
                TreeXml::AppendText(doc, entry, TreeXml::tC, ClassNameOf(classes[c]));
            }
        }
    }
    TreeXml::SetNumber(doc, element, TreeXml::tS, state ? 1 : 0);
    if (updateCount != 0) {
        TreeXml::AppendNumber(doc, element, TreeXml::tUC, updateCount);
    }
    TreeXml::SetNumber(doc, element, TreeXml::tSC, setupCount);
    if (updatePeriod) {
        TreeXml::AppendText(doc, element, TreeXml::tUP, *updatePeriod);
    }
}

// ---- ManagerObj

ManagerObj::ManagerObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* label,
                       QOString* comment, Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels,
                       bool state, uint32_t setupCount, uint32_t updateCount, QOString* updatePeriod,
                       InputClassesList* inputClasses, std::vector<CompleteObjectHandle>* inputs,
                       std::vector<uint32_t>* outputs, std::vector<uint32_t>* setups, std::vector<QOString>* inputNames,
                       uint32_t managedClass, uint32_t aggregateSetupCounter, uint32_t capacity,
                       int32_t collectiveState)
    : ModuleObj(handle, classId, parent, name, label, comment, descriptors, objectList, securityLevels, state,
                setupCount, updateCount, updatePeriod, inputClasses, inputs, outputs, setups, inputNames),
      managedClass(managedClass), aggregateSetupCounter(aggregateSetupCounter), capacity(capacity),
      collectiveState(collectiveState)
{
}

ManagerObj::ManagerObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : ModuleObj(handle, classId, parent, name)
{
}

// Memberwise copying is enough because the ModuleObj part makes its own deep copies and the fields
// added here are plain numbers. A raw owning pointer added to this class would end up shared
// between both objects.
ManagerObj::ManagerObj(const ManagerObj& other) = default;

ManagerObj::~ManagerObj() = default;

KYRObj* ManagerObj::Clone() const
{
    return new ManagerObj(*this);
}

QOString ManagerObj::ClassName() const
{
    return "ManagerObj";
}

void ManagerObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_Manager\n";
}

// Repeats the bag test for the same reason as ModuleObj::WriteText: once the base writer has run,
// the handle is in the bag either way. Nested outputs and setups are therefore complete before
// managedclass and the lines after it.
void ManagerObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        WriteHex(os, handle);
        return;
    }
    ModuleObj::WriteText(os, depth, written);
    ++depth;
    os << "managedclass = " << ClassNameOf(managedClass) << '\n';
    if (aggregateSetupCounter != 0) {
        os << "aggregate_setup_counter = " << std::dec << aggregateSetupCounter << '\n';
    }
    os << "collective_state = " << std::dec << collectiveState << '\n';
    os << "capacity = " << std::dec << capacity << '\n';
    --depth;
}

// Unlike the text form, this writes the aggregate setup counter even when it is 0.
void ManagerObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    ModuleObj::WriteXml(doc, element, written);
    TreeXml::SetText(doc, element, TreeXml::tMC, ClassNameOf(managedClass));
    TreeXml::SetNumber(doc, element, TreeXml::tAS, aggregateSetupCounter);
    // The cast wraps negative values modulo 2 to the power of 32, so -1 is passed on as
    // 4294967295, while the text form prints -1.
    TreeXml::SetNumber(doc, element, TreeXml::tCS, static_cast<uint32_t>(collectiveState));
    TreeXml::SetNumber(doc, element, TreeXml::tCp, capacity);
}
