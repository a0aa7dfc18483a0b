/*
 * Gathers what an export needs into plain values: bundle_input combines the shared project, its
 * file name, a copy of the settings and a line about the platform, while ticked_modes reads just
 * the mode names.
 */
#include "collector/session/exports.h"

#include <QString>
#include <QSysInfo>
#include <QtGlobal>

namespace tallyfern {

std::vector<std::string> ticked_modes(const Json& settings) {
    std::vector<std::string> modes;
    // A missing or non-array "modes" gives an empty list, and entries that are not strings are
    // skipped; order and duplicates are kept.
    if (const auto it = settings.find("modes"); it != settings.end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string()) modes.push_back(m.get<std::string>());
    return modes;
}

std::string platform_description() {
    return (QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() +
            QStringLiteral(" ") + QSysInfo::kernelVersion() + QStringLiteral(", ") +
            QSysInfo::currentCpuArchitecture() + QStringLiteral(")"))
        .toStdString();
}

BundleInput bundle_input(std::shared_ptr<const ProjectDB> project,
                         const std::filesystem::path& project_path, const Json& settings) {
    BundleInput input;
    input.project = std::move(project);
    const auto name = project_path.filename().u8string();
    // The bytes are copied by iterators because u8string() returns char8_t text from C++20 on.
    input.project_file = std::string(name.begin(), name.end());
    input.settings = settings;
    input.platform = platform_description();
    // The bundle's "python" member names the runtime the collector runs on: Qt here.
    input.runtime_version = qVersion();
    return input;
}

}  // namespace tallyfern
