// The shell's components, registered and revoked with the rest of the suite.
#pragma once

namespace Suite
{

void RegisterShellComponents();
void RevokeShellComponents();

} // namespace Suite
