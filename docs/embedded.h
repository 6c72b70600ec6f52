// The files that the build embeds (see embed.cmake); the generated
// embedded_files.cc defines the list. Only docs.cc uses this.
#pragma once

#include <span>
#include <string_view>

namespace ostrel::docs::internal {

struct EmbeddedFile {
  std::string_view name;
  // Points at a constant defined in another generated source; a pointer keeps
  // the list constant-initialised, whatever the order of static initialisers.
  const std::string_view* body;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace ostrel::docs::internal
