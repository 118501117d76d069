/*
 * Hands the text a stream has collected to its group's Write on destruction.
 */
#include "qodl/DiagStream.h"

#include "qodl/QODiagnostic.h"

DiagStream::DiagStream(QODiagnostic* group) : target_(group)
{
}

DiagStream::~DiagStream()
{
    if (target_ != nullptr) {
        target_->Write(*this);
    }
}
