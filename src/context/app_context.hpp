#pragma once
// The fixed description of the application the desktop shell starts with: product data, the
// pages' security policy, what the main window's pages may call, the script injected into
// them, the default icon and the embedded pages.
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"
#include "platform/result.hpp"

namespace qel::context {

struct ProductInfo {
  std::string_view name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view package_version;
};

// The pages' origin in the desktop window: a custom scheme served from the asset table.
inline constexpr std::string_view kPageScheme = "qel";
inline constexpr std::string_view kPageOrigin = "qel://app";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kStartUrl = "qel://app/index.html";

// Only the window "main", showing a page of the pages' origin, may call the page commands
// (the dispatcher decides which names exist) and listen to events.
struct Capability {
  std::string_view window = "main";
  std::string_view page_origin = kPageOrigin;

  // `page_url` is the calling frame's address.
  bool allows(std::string_view window_label, std::string_view page_url) const;
  // Whether a frame of the window may go to `address`: a page of the pages' origin, or a
  // frame's own empty or inline document (it fetches nothing and keeps its parent's origin).
  bool may_load(std::string_view address) const;
};

struct AppContext {
  ProductInfo product;
  std::string_view content_security_policy;  // without script-src
  Capability capability;
  std::vector<std::string> init_scripts;  // injected at document start, top frame only
  std::string_view default_icon_key;      // "/assets/icon.ico"
  const PageTable* pages = nullptr;
};

ProductInfo product_info();

// Assembles the context from the embedded table; start-up runs it on its large-stack thread.
// Fails when the page shell is missing.
Result<AppContext> generate_context(const PageTable& pages = embedded_pages());

}  // namespace qel::context
