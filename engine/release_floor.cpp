// What a launcher with release keys holds a fetched manifest to.
#include "engine/engine.h"

namespace zv {

ReleaseFloor Engine::installedFloor() {
  try {
    const std::string path = installedPath();
    auto info = fm->lstat(path);
    if (!info || info->size > maxManifestBytes) return {};
    const auto kept = keptIfInstalled(path, *info);
    const std::string read = kept ? std::string() : fm->readAll(path);
    const std::string_view text = kept ? std::string_view(kept->text) : std::string_view(read);
    auto block = readSignature(text);
    if (!block) return {};
    return ReleaseFloor{block->sequence, signedMessage(text.substr(0, block->signedBytes))};
  } catch (...) {
    return {};
  }
}

}  // namespace zv
