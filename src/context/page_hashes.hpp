#pragma once
// Pure rules shared by the build-time page embedder and the run-time tests: which texts the
// content security policy hashes, how, the policy text itself, and the site origin the page
// shell names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::context {

// CR LF and lone CR become LF, as the HTML parser sees the text.
std::string normalize_line_ends(std::string_view text);

// "'sha256-<base64 of SHA-256 of the LF-normalised text>'".
std::string script_hash_source(std::string_view script_text);

// Assets whose text the policy lists by hash: the pages' JavaScript files.
bool is_script_key(std::string_view key);
bool is_html_key(std::string_view key);

// The bodies of the inline <script> elements of an HTML document (elements without src).
std::vector<std::string> inline_scripts(std::string_view html);

// A host name fit to be placed into the policy (letters, digits, '.', '-', optional ":port").
bool is_policy_host(std::string_view host);

// The policy without its script-src directive, for the community site on `site_host`.
std::string base_policy(std::string_view site_host);

// `html` with the content of every <meta name="qel-site-origin"> set to "https://" + the host
// (a plain host, see is_policy_host); nothing when the document has no such tag with a quoted
// content attribute.
std::optional<std::string> with_site_origin(std::string_view html, std::string_view site_host);

// The policy sent with an HTML answer: the base policy plus script-src 'self' and the hashes.
std::string page_policy(std::string_view base, const std::vector<std::string>& hash_sources);

}  // namespace qel::context
