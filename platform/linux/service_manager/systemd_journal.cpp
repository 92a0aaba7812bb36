#include "platform/linux/service_manager/systemd_journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <vector>

namespace vek::platform {

base::Journal systemJournal(std::string identifier) {
  return [identifier = std::move(identifier)](const base::JournalEntry& entry) {
    std::vector<std::string> fields;
    fields.reserve(entry.fields.size() + 3);
    fields.push_back("MESSAGE=" + entry.message);
    fields.push_back("PRIORITY=" + std::to_string(static_cast<int>(entry.priority)));
    fields.push_back("SYSLOG_IDENTIFIER=" + identifier);
    for (const auto& [name, value] : entry.fields) fields.push_back(name + "=" + value);
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (std::string& field : fields) parts.push_back({field.data(), field.size()});
    // A value may hold line feeds: the native protocol carries each part whole.
    (void)::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  };
}

}  // namespace vek::platform
