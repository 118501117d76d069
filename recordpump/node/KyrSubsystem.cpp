#include "KyrSubsystem.h"

#include "tools/utils/CriticalSectionDR.h"

namespace
{

struct NodeNameCell
{
    CriticalSectionDR lock;
    QOString name;
};

NodeNameCell& Cell()
{
    static NodeNameCell* const cell = new NodeNameCell;
    return *cell;
}

} // namespace

QOString KyrSubsystemNodeName()
{
    NodeNameCell& cell = Cell();
    const CriticalSectionDR::Acquire hold(cell.lock);
    return cell.name;
}

void SetKyrSubsystemNodeName(const QOString& name)
{
    NodeNameCell& cell = Cell();
    const CriticalSectionDR::Acquire hold(cell.lock);
    cell.name = name;
}
