// The Files API under /v1/files: upload, list, metadata, delete and download,
// each scoped to the request's account.
#pragma once

#include "app/gateway.hpp"
#include "core/json.hpp"
#include "store/files.hpp"

#include <string>
#include <string_view>

namespace cvg::app::files {

// POST/GET /v1/files, GET/DELETE /v1/files/{fid}, GET /v1/files/{fid}/content.
void install_files_routes(Gateway& g);

// The OpenAI file object of a stored file.
boost::json::object file_object(const store::FileMeta& meta);

// The Content-Disposition of a download. A name of printable ISO-8859-1
// characters other than '"' and '\' goes between double quotes (as
// ISO-8859-1 bytes); any other name gets an ASCII fallback `filename` and the
// exact name as `filename*=UTF-8''…`, so no header can be split or injected.
std::string content_disposition(std::string_view filename);

}  // namespace cvg::app::files
