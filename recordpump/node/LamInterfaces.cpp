/*
 * Defines the virtual destructors of the coordinator interfaces out of line, in one place.
 */
#include "LamInterfaces.h"

namespace LAM
{

ILogSchema::~ILogSchema() = default;
ITreeCoordinator::~ITreeCoordinator() = default;
IDataCoordinator::~IDataCoordinator() = default;
ILogCoordinator::~ILogCoordinator() = default;
INodeCoordinator::~INodeCoordinator() = default;

} // namespace LAM
