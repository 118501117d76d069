/*
 * Passes the stream itself to its target's Write on destruction, unless that target is null.
 */
#include "tools/utils/qodl/DiagStream.h"

#include "tools/utils/qodl/QODiagnostic.h"

DiagStream::DiagStream(QODiagnostic* group) : target_(group)
{
}

DiagStream::~DiagStream()
{
    if (target_ != nullptr) {
        target_->Write(*this);
    }
}
