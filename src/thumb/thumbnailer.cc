/*
 * Turns JPEG bytes into text, about a third longer because base64 writes three bytes as four
 * characters.
 */
#include "thumb/thumbnailer.h"

#include "base/base64.h"

namespace kst::thumb {

std::string DataUrl(std::string_view jpeg) {
  return "data:image/jpeg;base64," + EncodeBase64(jpeg);
}

}  // namespace kst::thumb
