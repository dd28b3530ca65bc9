#include "app/files/expand.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "store/files.hpp"

namespace cvg::app::files {

namespace {

// Where a part keeps its file fields: the part itself ("input_file"), or its
// `file` member ("file"; missing or empty counts as an empty map).
const bj::object* file_fields(const bj::object& part) {
  static const bj::object kEmpty;
  const bj::value* type = part.if_contains("type");
  if (!type || !type->is_string()) return nullptr;
  if (type->as_string() == "input_file") return &part;
  if (type->as_string() != "file") return nullptr;
  const bj::value* file = part.if_contains("file");
  if (!json::truthy(file)) return &kEmpty;
  return file->is_object() ? &file->as_object() : nullptr;
}

std::string id_text(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : json::dump(v); }

}  // namespace

FileLoader file_loader(store::Store& st, std::string account_id) {
  return [&st, account = std::move(account_id)](const std::string& file_id) -> std::optional<LoadedFile> {
    auto meta = store::get_file(st, file_id, account);
    if (!meta) return std::nullopt;
    auto data = store::get_file_content(st, file_id, account);
    if (!data) return std::nullopt;  // deleted in between
    return LoadedFile{std::move(meta->filename), std::move(*data)};
  };
}

std::string render_file(std::string_view filename, std::optional<std::string_view> data) {
  std::string name(filename);
  if (!data) return "[file " + name + ": not found]";
  if (data->find('\0') != std::string_view::npos || !text::valid_utf8(*data))
    return "[file " + name + ": " + std::to_string(data->size()) + " bytes, binary — content not inlined]";
  std::string_view body = text::head_chars(*data, kInlineTextLimit);
  std::string out = "[file " + name + "]\n";
  out.reserve(out.size() + body.size() + 2 * name.size() + 32);
  out.append(body);
  if (body.size() < data->size()) out += "\n… [truncated]";
  out += "\n[/file " + name + "]";
  return out;
}

std::optional<std::string> render_file_part(const bj::object& part, const FileLoader& loader) {
  const bj::object* f = file_fields(part);
  if (!f) return std::nullopt;
  if (const bj::value* id = f->if_contains("file_id"); json::truthy(id)) {
    if (!id->is_string()) return render_file(id_text(*id), std::nullopt);
    std::string file_id(id->as_string());
    auto loaded = loader ? loader(file_id) : std::nullopt;
    if (!loaded) return render_file(file_id, std::nullopt);
    return render_file(loaded->filename, std::string_view(loaded->data));
  }
  if (const bj::value* fd = f->if_contains("file_data"); json::truthy(fd)) {
    std::string_view payload;
    if (fd->is_string()) {
      payload = fd->as_string();
      if (auto marker = payload.find("base64,"); marker != std::string_view::npos)
        payload = payload.substr(marker + 7);
    }
    std::string data = ids::base64_decode_lenient(payload).value_or(std::string());
    std::string filename = json::str_or(*f, "filename");
    if (filename.empty()) filename = "inline-file";
    return render_file(filename, std::string_view(data));
  }
  return std::nullopt;
}

bool names_stored_file(const bj::array& items) {
  for (const auto& item : items) {
    const bj::object* message = item.if_object();
    const bj::value* content = message ? message->if_contains("content") : nullptr;
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->as_array()) {
      const bj::object* f = part.is_object() ? file_fields(part.as_object()) : nullptr;
      if (f && json::truthy(f->if_contains("file_id"))) return true;
    }
  }
  return false;
}

bj::array resolve_file_parts(bj::array items, const FileLoader& loader) {
  for (auto& item : items) {
    if (!item.is_object()) continue;
    bj::value* content = item.as_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (auto& part : content->as_array()) {
      if (!part.is_object()) continue;
      if (auto text = render_file_part(part.as_object(), loader))
        part = bj::object{{"type", "text"}, {"text", std::move(*text)}};
    }
  }
  return items;
}

}  // namespace cvg::app::files
