#pragma once
// The one place that decides which mail engine the executable uses.
#include "sidecar/mail/mail_service.hpp"

#include <filesystem>

namespace sidecar {

// The IMAP/SMTP engine when this build has it; otherwise a factory that makes nothing,
// which the routes answer with "mail engine not available".
mail::MailServiceFactory make_engine_factory(const std::filesystem::path& data_dir);

} // namespace sidecar
