// Verification summary and NDJSON export of the audit log: they live in `auditlog`, so that
// the daemon's audit routes use the same code; the names stay reachable here for the commands.
#pragma once

#include "auditlog/export.hpp"

namespace velk::app::auditops {

using auditlog::ExportNDJSON;
using auditlog::ExportTrailer;
using auditlog::kExportKeySize;
using auditlog::TrailerJson;
using auditlog::SummaryOf;
using auditlog::Verify;
using auditlog::VerifyResult;
using auditlog::Writer;

}  // namespace velk::app::auditops
