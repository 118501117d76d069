/*
 * Looks up software nodes in a configuration database: one method picks a node name for an
 * application type on the current workstation, the other tells whether a given name belongs to a
 * given type. Both load the joined node list through SoftwareNodes and search it in memory,
 * ignoring case. Nothing is kept between calls, and neither method writes to the database.
 */
#include "suite/NodeBookRegistrar.h"

#include <ado.h>

#include <cctype>
#include <string>
#include <vector>

#include "Components.h"
#include "Settings.h"

namespace Suite
{

namespace
{

// The software nodes the network directory loads: those of data-server machines.
constexpr char kSoftwareNodeQuery[] =
    "SELECT SoftwareNode.ID, SoftwareNode.Name, SoftwareNodeType.Type, Machine.Name AS MachineName FROM DataServer "
    "INNER JOIN Machine ON DataServer.ID = Machine.ID INNER JOIN SoftwareNode ON Machine.ID = SoftwareNode.MachineID "
    "INNER JOIN SoftwareNodeType ON SoftwareNode.SoftwareNodeTypeID = SoftwareNodeType.ID";

struct SoftwareNode
{
    long id = 0;
    std::string name;
    std::string type;
    std::string machine;
};

// The size check first lets the loop index both strings safely. The casts are needed because
// toupper is undefined for negative char values.
bool SameWithoutCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// NULL and empty variants become an empty string, so callers cannot tell them from stored empty
// text.
std::string Text(const _variant_t& value)
{
    return value.vt == VT_NULL || value.vt == VT_EMPTY ? std::string() : std::string(_bstr_t(value).str());
}

// Read afresh on every call, so a node added a moment ago is found.
std::vector<SoftwareNode> SoftwareNodes()
{
    // The SQLite default applies only when the settings yield no connection attribute.
    const std::string connectionText =
        Settings()->Attribute("configuration", "connection").value_or("Provider=SQLite; Data Source=configuration.db");
    _ConnectionPtr connection(new Connection());
    connection->Open(connectionText.c_str(), "", "", adConnectUnspecified);
    _RecordsetPtr rows(new Recordset());
    // A forward-only, read-only cursor is enough because the loop below visits each row once and
    // copies it out.
    rows->Open(_bstr_t(kSoftwareNodeQuery), _variant_t(connection), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
    std::vector<SoftwareNode> nodes;
    while (!rows->GetEndOfFile()) {
        const FieldsPtr fields = rows->GetFields();
        SoftwareNode node;
        node.id = static_cast<long>(fields->GetItem("ID")->GetValue());
        node.name = Text(fields->GetItem("Name")->GetValue());
        node.type = Text(fields->GetItem("Type")->GetValue());
        node.machine = Text(fields->GetItem("MachineName")->GetValue());
        nodes.push_back(std::move(node));
        rows->MoveNext();
    }
    rows->Close();
    connection->Close();
    return nodes;
}

class NodeBookRegistrar : public ComPlatform::Object<INodeBookRegistrar>
{
public:
    _bstr_t RequestNodeName(const _bstr_t& applicationType, LONG) override
    {
        const std::string type(applicationType.str());
        const std::string workstation = Settings()->Workstation();
        const SoftwareNode* best = nullptr;
        // Kept in a local that stays unchanged during the search, because best points into it.
        const std::vector<SoftwareNode> nodes = SoftwareNodes();
        for (const SoftwareNode& node : nodes) {
            // The query has no ORDER BY, so the lowest ID decides rather than row order: matches
            // with IDs 7, 3 and 5 give 3.
            if (SameWithoutCase(node.type, type) && SameWithoutCase(node.machine, workstation) &&
                (best == nullptr || node.id < best->id)) {
                best = &node;
            }
        }
        return best != nullptr ? _bstr_t(best->name.c_str()) : _bstr_t("");
    }

    VARIANT_BOOL RegisterNodeName(const _bstr_t& nodeName, const _bstr_t& applicationType, LONG) override
    {
        const std::string name(nodeName.str());
        const std::string type(applicationType.str());
        for (const SoftwareNode& node : SoftwareNodes()) {
            // The first node with this name settles the answer by its type; unlike
            // RequestNodeName, the machine is not compared. An unknown name gives VARIANT_FALSE.
            if (SameWithoutCase(node.name, name)) {
                return SameWithoutCase(node.type, type) ? VARIANT_TRUE : VARIANT_FALSE;
            }
        }
        return VARIANT_FALSE;
    }
};

} // namespace

ComPlatform::ClassFactory NodeBookRegistrarFactory()
{
    return ComPlatform::FactoryOf<NodeBookRegistrar>();
}

} // namespace Suite
