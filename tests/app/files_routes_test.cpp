// The Files API served in-process: uploads, listings, account scoping, downloads.
#include "app/files/routes.hpp"

#include "app/support.hpp"
#include "store/files.hpp"
#include "store/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace cvg::app {
namespace {

using namespace testing;
namespace bj = boost::json;

constexpr long long kLimit = 1024;

class FilesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.str("accounts.json")) << R"([{"id":"alpha"},{"id":"beta"}])";
    Settings s;
    s.files_max_bytes = kLimit;
    s.accounts_file = dir_.str("accounts.json");
    g_ = create_app(s);
  }

  net::Response upload(const std::vector<FormPart>& parts, const std::string& account = "") {
    std::map<std::string, std::string> extra;
    if (!account.empty()) extra["x-account-id"] = account;
    return serve(*g_, "POST", "/v1/files", multipart_body(parts), multipart_headers(extra));
  }
  std::string upload_id(const std::string& name, const std::string& data, const std::string& purpose = "assistants",
                        const std::string& account = "") {
    auto r = upload({{"purpose", std::nullopt, purpose}, {"file", name, data}}, account);
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(body_json(r).at("id").as_string());
  }
  net::Response get(const std::string& target, const std::string& account = "") {
    std::map<std::string, std::string> h;
    if (!account.empty()) h["x-account-id"] = account;
    return serve(*g_, "GET", target, "", h);
  }
  std::vector<std::string> listed(const std::string& target, const std::string& account = "") {
    auto r = get(target, account);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> names;
    const bj::value list = body_json(r);
    for (const auto& f : list.at("data").as_array()) names.emplace_back(f.at("filename").as_string());
    return names;
  }
  void backdate(const std::string& fid, std::int64_t ts) {
    g_->store.transaction([&](store::Db& db) {
      db.prepare("UPDATE files SET created_ts = ? WHERE id = ?").bind(1, ts).bind(2, fid).run();
    });
  }

  cvg::test::TempDir dir_;
  std::unique_ptr<Gateway> g_;
};

void expect_error(const net::Response& r, unsigned status, const std::string& message, const bj::value& param,
                  const bj::value& code) {
  EXPECT_EQ(r.status, status) << r.body;
  auto e = body_json(r).at("error");
  EXPECT_EQ(e.at("message"), message);
  EXPECT_EQ(e.at("type"), "invalid_request_error");
  EXPECT_EQ(e.at("param"), param);
  EXPECT_EQ(e.at("code"), code);
}

TEST_F(FilesApi, UploadAnswersTheFileObject) {
  auto r = upload({{"purpose", std::nullopt, " assistants "}, {"file", "notes.txt", "hello"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.value_or("content-type"), "application/json");
  auto o = body_json(r).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "object", "bytes", "created_at", "filename", "purpose", "status",
                                            "status_details"}));
  const std::string id(o.at("id").as_string());
  ASSERT_EQ(id.size(), 5u + 24u);
  EXPECT_TRUE(id.starts_with("file-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(o.at("object"), "file");
  EXPECT_EQ(o.at("bytes"), 5);
  EXPECT_EQ(o.at("filename"), "notes.txt");
  EXPECT_EQ(o.at("purpose"), " assistants ") << "the purpose is stored as sent";
  EXPECT_EQ(o.at("status"), "processed");
  EXPECT_TRUE(o.at("status_details").is_null());
  EXPECT_EQ(store::get_file_content(g_->store, id, "alpha"), "hello") << "the default account is the first listed";
}

TEST_F(FilesApi, SizeLimitIsInclusive) {
  auto at_limit = upload({{"purpose", std::nullopt, "p"}, {"file", "a.bin", std::string(kLimit, 'x')}});
  EXPECT_EQ(at_limit.status, 200u) << at_limit.body;
  EXPECT_EQ(body_json(at_limit).at("bytes"), kLimit);
  auto over = upload({{"purpose", std::nullopt, "p"}, {"file", "a.bin", std::string(kLimit + 1, 'x')}});
  expect_error(over, 400, "File too large: 1025 bytes (max 1024).", nullptr, "file_too_large");
  EXPECT_EQ(listed("/v1/files").size(), 1u);
}

TEST_F(FilesApi, UploadWithoutFilenameIsStoredAsUpload) {
  auto r = upload({{"purpose", std::nullopt, "p"}, {"file", "", "data"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_json(r).at("filename"), "upload");
}

TEST_F(FilesApi, UploadRefusals) {
  struct Case {
    const char* what;
    std::vector<FormPart> parts;
    const char* message;
    const char* param;
  };
  const Case cases[] = {
      {"no file part", {{"purpose", std::nullopt, "p"}}, "'file' is required (multipart/form-data).", "file"},
      {"file as a plain field", {{"purpose", std::nullopt, "p"}, {"file", std::nullopt, "x"}},
       "'file' is required (multipart/form-data).", "file"},
      {"no purpose", {{"file", "a.txt", "x"}}, "'purpose' is required.", "purpose"},
      {"blank purpose", {{"purpose", std::nullopt, " \t "}, {"file", "a.txt", "x"}}, "'purpose' is required.",
       "purpose"},
      {"purpose as a file", {{"purpose", "p.txt", "p"}, {"file", "a.txt", "x"}}, "'purpose' is required.", "purpose"},
      {"both missing and too large", {{"file", "a.txt", std::string(kLimit + 1, 'x')}}, "'purpose' is required.",
       "purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(upload(c.parts), 400, c.message, c.param, nullptr);
  }
  EXPECT_TRUE(listed("/v1/files").empty());
}

TEST_F(FilesApi, NonMultipartAndMalformedBodies) {
  auto json = serve(*g_, "POST", "/v1/files", R"({"purpose":"p"})", {{"content-type", "application/json"}});
  expect_error(json, 400, "'file' is required (multipart/form-data).", "file", nullptr);
  auto none = serve(*g_, "POST", "/v1/files", "");
  expect_error(none, 400, "'file' is required (multipart/form-data).", "file", nullptr);

  auto no_boundary =
      serve(*g_, "POST", "/v1/files", multipart_body({}), {{"content-type", "multipart/form-data"}});
  expect_error(no_boundary, 400, "Malformed multipart/form-data body: missing boundary.", nullptr,
               "invalid_multipart");
  std::string cut = multipart_body({{"purpose", std::nullopt, "p"}, {"file", "a.txt", "x"}});
  cut.resize(cut.size() - 12);
  expect_error(serve(*g_, "POST", "/v1/files", cut, multipart_headers()), 400,
               "Malformed multipart/form-data body: unterminated part.", nullptr, "invalid_multipart");
}

TEST_F(FilesApi, ListingOrderLimitAndPurpose) {
  auto a = upload_id("a.txt", "1", "assistants");
  auto b = upload_id("b.txt", "2", "batch");
  auto c = upload_id("c.txt", "3", "assistants");
  backdate(a, 300);
  backdate(b, 200);
  backdate(c, 100);
  EXPECT_EQ(listed("/v1/files"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(listed("/v1/files?limit=2"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(listed("/v1/files?limit=abc"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(listed("/v1/files?limit=2.5"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(listed("/v1/files?purpose=assistants"), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(listed("/v1/files?purpose=assistants&limit=1"), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(listed("/v1/files?purpose=Assistants").empty());

  auto r = get("/v1/files?limit=0");
  EXPECT_EQ(r.body, R"({"object":"list","data":[],"has_more":false})");
}

TEST_F(FilesApi, AccountsNeverSeeEachOthersFiles) {
  auto fid = upload_id("alpha.txt", "alpha secret", "p", "alpha");
  upload_id("beta.txt", "beta data", "p", "beta");
  EXPECT_EQ(listed("/v1/files", "alpha"), (std::vector<std::string>{"alpha.txt"}));
  EXPECT_EQ(listed("/v1/files", "beta"), (std::vector<std::string>{"beta.txt"}));

  // Another account's file answers exactly like a missing one.
  const std::string ghost = "file-000000000000000000000000";
  for (const char* suffix : {"", "/content"}) {
    auto foreign = get("/v1/files/" + fid + suffix, "beta");
    auto missing = get("/v1/files/" + ghost + suffix, "beta");
    expect_error(foreign, 404, "No such file: " + fid + ".", nullptr, "not_found");
    EXPECT_EQ(missing.status, foreign.status);
    EXPECT_EQ(missing.body, "{\"error\":{\"message\":\"No such file: " + ghost +
                                ".\",\"type\":\"invalid_request_error\",\"param\":null,\"code\":\"not_found\"}}");
  }
  auto del = serve(*g_, "DELETE", "/v1/files/" + fid, "", {{"x-account-id", "beta"}});
  expect_error(del, 404, "No such file: " + fid + ".", nullptr, "not_found");
  EXPECT_EQ(get("/v1/files/" + fid, "alpha").status, 200u) << "a foreign delete leaves the file in place";
}

TEST_F(FilesApi, RetrieveDownloadAndDeleteTwice) {
  const std::string data("bin\0\xff\r\n", 7);
  auto fid = upload_id("report.pdf", data);
  auto meta = get("/v1/files/" + fid);
  ASSERT_EQ(meta.status, 200u);
  EXPECT_EQ(body_json(meta).at("filename"), "report.pdf");

  auto content = get("/v1/files/" + fid + "/content");
  ASSERT_EQ(content.status, 200u);
  EXPECT_EQ(content.body, data);
  EXPECT_EQ(content.headers.value_or("content-type"), "application/octet-stream");
  EXPECT_EQ(content.headers.value_or("content-disposition"), "attachment; filename=\"report.pdf\"");

  auto del = serve(*g_, "DELETE", "/v1/files/" + fid);
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, "{\"id\":\"" + fid + "\",\"object\":\"file\",\"deleted\":true}");
  expect_error(serve(*g_, "DELETE", "/v1/files/" + fid), 404, "No such file: " + fid + ".", nullptr, "not_found");
  EXPECT_EQ(get("/v1/files/" + fid + "/content").status, 404u);
}

TEST(ContentDisposition, PlainNamesAndTheSafeForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {"my notes (1).txt", R"(attachment; filename="my notes (1).txt")"},
      {"café.txt", "attachment; filename=\"caf\xE9.txt\""},  // ISO-8859-1 bytes
      {"a\"b.txt", R"(attachment; filename="a_b.txt"; filename*=UTF-8''a%22b.txt)"},
      {"a\\b.txt", R"(attachment; filename="a_b.txt"; filename*=UTF-8''a%5Cb.txt)"},
      {"x\r\nSet-Cookie: y=1", R"(attachment; filename="x__Set-Cookie: y=1"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y%3D1)"},
      {"tab\t.txt", R"(attachment; filename="tab_.txt"; filename*=UTF-8''tab%09.txt)"},
      {"del\x7f", R"(attachment; filename="del_"; filename*=UTF-8''del%7F)"},
      {"c1\xc2\x85.txt", R"(attachment; filename="c1_.txt"; filename*=UTF-8''c1%C2%85.txt)"},
      {"€ rates.txt", R"(attachment; filename="_ rates.txt"; filename*=UTF-8''%E2%82%AC%20rates.txt)"},
      {"tiếng việt.md", R"(attachment; filename="ti_ng vi_t.md"; filename*=UTF-8''ti%E1%BA%BFng%20vi%E1%BB%87t.md)"},
      {"bad\xff.bin", R"(attachment; filename="bad_.bin"; filename*=UTF-8''bad%FF.bin)"},
  };
  for (const auto& [name, want] : cases) {
    std::string got = files::content_disposition(name);
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace cvg::app
