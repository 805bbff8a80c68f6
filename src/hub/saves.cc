#include "hub/saves.h"

#include "hub/json_file.h"

namespace kst::hub {

// How many shares a browser gets with their thumbnails.
constexpr size_t kBrowserThumbs = 12;

std::string SavesPath(const Hub& hub) { return hub.HomePath("saves.json"); }

js::Array CurrentSaves(Hub& hub) {
  if (hub.saves.list) return *hub.saves.list;
  return js::Arr(ReadJSON(SavesPath(hub)));
}

js::Array SavesFor(const Conn& c, const js::Array& saves) {
  if (c.role != "browser") return saves;
  js::Array out = saves;
  for (size_t i = kBrowserThumbs; i < out.size(); ++i) {
    if (!out[i].IsObject() || !out[i].AsObject().Has("thumb")) continue;
    js::Object copy = out[i].AsObject().Clone();
    copy.Delete("thumb");
    out[i] = copy;
  }
  return out;
}

void FlushSavesFile(Hub& hub) {
  hub.saves.write_timer.Stop();
  hub.saves.write_pending = false;
  if (hub.saves.list) (void)WriteJSON(SavesPath(hub), *hub.saves.list);
}

}  // namespace kst::hub
