/*
 * Picks the name and path a process is recognised by; a Wine program's own path wins over the
 * image, which is only the loader.
 */
#include "platform/processes.hpp"

namespace qel::platform {

bool is_wine_loader_name(std::string_view image_name) {
  return image_name == "wine" || image_name == "wine64" || image_name == "wine-preloader" ||
         image_name == "wine64-preloader";
}

std::string program_name(const ProcessRow& row) {
  if (row.wine_program) {
    const auto cut = row.wine_program->find_last_of("\\/");
    return cut == std::string::npos ? *row.wine_program : row.wine_program->substr(cut + 1);
  }
  return row.image_path ? image_base_name(*row.image_path) : std::string();
}

std::string program_name(const ProcessTable& table, const ProcessRow& row) {
  // A comm_bytes of 0 means comm is uncut, and it is there even for rows whose image_path is
  // missing.
  return table.comm_bytes == 0 ? row.comm : program_name(row);
}

std::string program_path(const ProcessRow& row) {
  if (row.wine_program) return *row.wine_program;
  return row.image_path.value_or(std::string());
}

}  // namespace qel::platform
