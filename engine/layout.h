// Every name the launcher and the publisher agree on, built and parsed in one
// place: the update server's tree (which the publisher's output folder is),
// and the engine's own folder inside a game folder. Names are relative to the
// top of their tree (joinPath puts them under it); nothing else spells them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/codec.h"

namespace zv::layout {

// ---- The update server, and the publisher's output folder ----------------

// The channel the launcher installs from, on every system: the build
// published for macOS.
inline constexpr std::string_view channelDir = "channels/mac";
inline constexpr std::string_view manifestFile = "channels/mac/manifest.txt";
// The decimal text of the last release sequence number the publisher took.
inline constexpr std::string_view sequenceFile = "channels/mac/sequence";
// Every manifest published, named by historyName.
inline constexpr std::string_view historyDir = "channels/mac/history";
inline constexpr std::string_view objectsDir = "objects";

// A chunk object: objects/<first two hex digits>/<64 hex digits><the
// codec's suffix>.
std::string objectName(std::string_view hash, Codec codec);
struct ObjectName {
  std::string_view hash;  // a view into the name parsed
  Codec codec = Codec::plain;
};
// The parts of an object name, nullopt for a name of any other shape.
std::optional<ObjectName> parseObjectName(std::string_view rel);

// A history file's name: the sequence number in 8 digits or more, "-", the
// version where it is made of letters, digits and ".-_+" (other bytes become
// "_", at most 120 kept), ".txt". Names sort in publish order.
std::string historyName(int64_t sequence, std::string_view version);
// The sequence number of a history file's name, nullopt for other names.
std::optional<int64_t> parseHistoryName(std::string_view name);

// ---- The engine's folder inside a game folder -----------------------------

// The one name at the top of a game folder that no build file may have (case
// folded: the default macOS volume does not tell ".zv" from ".ZV").
inline constexpr std::string_view zvDir = ".zv";
bool isZvDir(std::string_view topName);

inline constexpr std::string_view stateFile = ".zv/state.txt";        // per-file records
inline constexpr std::string_view installedFile = ".zv/installed.txt";  // the installed manifest
// The highest release a launcher with release keys verified; a damaged one
// is renamed to the same name with damagedSuffix.
inline constexpr std::string_view floorFile = ".zv/floor.txt";
inline constexpr std::string_view damagedSuffix = ".damaged";
inline constexpr std::string_view stageDir = ".zv/new";               // the release being staged
inline constexpr std::string_view partsDir = ".zv/dl";                // partial downloads
inline constexpr std::string_view asideDir = ".zv/aside";             // a staging folder set aside
inline constexpr std::string_view logFile = ".zv/launcher.log";
inline constexpr std::string_view lockFile = ".zv/update.lock";
// Written once the release of that version has been prepared to start.
std::string preparedMarker(std::string_view version);

// A staging folder's own records (relative to the staging folder): its
// sub-folder ".zv", the one name no game file can have at the top of a build.
inline constexpr std::string_view stageMarksDir = ".zv";
inline constexpr std::string_view doneFile = ".zv/done.txt";           // chunks placed
inline constexpr std::string_view versionFile = ".zv/version.txt";     // the release staged
inline constexpr std::string_view stagedManifestFile = ".zv/manifest.txt";
// The manifests of the staging folders a set-aside one replaced, numbered:
// an install cut short among its moves may have put their files in place.
inline constexpr std::string_view earlierManifestsDir = ".zv/earlier";

// Temporary names beside a file being replaced.
inline constexpr std::string_view stateTmpSuffix = ".tmp";      // state.txt's next records
inline constexpr std::string_view atomicTmpSuffix = ".tmp~";    // FileSystem::writeAtomic
inline constexpr std::string_view moveTmpSuffix = ".zv-move~";  // a copy across volumes
// Probe files made and removed at once in a folder.
inline constexpr std::string_view modesProbe = "modes.tmp~";
inline constexpr std::string_view partsProbe = ".probe";

}  // namespace zv::layout
