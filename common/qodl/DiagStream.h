// Text for a group's output: written like any stream, delivered to the group (local
// stream, debug log or nowhere) when the stream is destroyed.
#pragma once

#include <sstream>

class QODiagnostic;

class DiagStream : public std::ostringstream
{
public:
    // A null group drops the text.
    explicit DiagStream(QODiagnostic* group);
    explicit DiagStream(QODiagnostic& group) : DiagStream(&group) {}
    ~DiagStream() override;
    DiagStream(const DiagStream&) = delete;
    DiagStream& operator=(const DiagStream&) = delete;

    QODiagnostic* Target() const { return target_; }

private:
    QODiagnostic* target_;
};
