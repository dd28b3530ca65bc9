// Inline expansion of file references: a chat or Responses file part becomes
// a text part holding the file's content, so the agent reads it in the prompt.
#pragma once

#include "core/json.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvg::app::files {

namespace bj = boost::json;

// Decoded characters of one file that go into a prompt.
inline constexpr std::size_t kInlineTextLimit = 100000;

struct LoadedFile {
  std::string filename;
  std::string data;
};

// A file id to its name and bytes, or nullopt when the account has no such file.
using FileLoader = std::function<std::optional<LoadedFile>(const std::string& file_id)>;

// The loader for one account's stored files.
FileLoader file_loader(store::Store& st, std::string account_id);

// The prompt text for one file: a "not found" marker when `data` is absent, a
// binary marker unless the data is NUL-free strict UTF-8, else the text (cut
// to kInlineTextLimit characters) between "[file NAME]" and "[/file NAME]".
std::string render_file(std::string_view filename, std::optional<std::string_view> data);

// The rendering of a content part that is a file part ("input_file", or
// "file" with a map `file` member) carrying a truthy `file_id` or `file_data`;
// nullopt for every other part, which stays as it is.
std::optional<std::string> render_file_part(const bj::object& part, const FileLoader& loader);

// The list with every file part inside a list `content` replaced by a text
// part holding its rendering; everything else passes through. Takes the list
// by value: pass a copy to keep the original, or move it in.
bj::array resolve_file_parts(bj::array items, const FileLoader& loader);

// Whether a file part of `items` names a stored file (a `file_id`): only
// those need the store, so a list without one is resolved where it is.
bool names_stored_file(const bj::array& items);

}  // namespace cvg::app::files
