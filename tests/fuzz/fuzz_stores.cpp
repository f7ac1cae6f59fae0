// The three JSON stores as read from disk (contacts, call log, settings): whatever the
// content, reading gives the readable records, and what is read is written back readable.
#include "data/call_log_entry.h"
#include "data/contact.h"
#include "data/settings_file.h"

#include <cstdlib>

using namespace tarvelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char*>(data), qsizetype(size));

    const ContactsFile contacts = readContactsFile(content);
    Json records = Json::array();
    for (const Contact& contact : contacts.contacts) {
        (void)contactNameIn(content, contact.address);
        records.push_back(contact.toJson());
    }
    const Json snapshot = {{"contacts", records}, {"tombstones", Json::object()}};
    const ContactsFile again = readContactsFile(QByteArray::fromStdString(snapshot.dump()));
    if (again.damaged || again.contacts.size() != contacts.contacts.size())
        std::abort();

    const CallLogFile log = readCallLogFile(content);
    const CallLogFile logAgain = readCallLogFile(writeCallLogFile(log.entries));
    if (logAgain.damaged || logAgain.entries.size() != log.entries.size())
        std::abort();

    const SettingsFile settings = readSettingsFile(content);
    const SettingsFile settingsAgain = readSettingsFile(writeSettingsFile(settings.values));
    if (settingsAgain.damaged || !(settingsAgain.values == settings.values))
        std::abort();
    return 0;
}
