// The Files API and inline media of a running `cvg serve --mock`, over real HTTP.
#include "gateway_pair.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace bj = boost::json;
using namespace e2e;

namespace {

const char* kBoundary = "e2e-boundary-41d9";

std::string form(const std::string& purpose, const std::string& disposition_tail, const std::string& data) {
  std::string b = kBoundary;
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n" + purpose + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"" + disposition_tail +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
}

std::map<std::string, std::string> form_headers(const std::string& account = "") {
  std::map<std::string, std::string> h{{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
  if (!account.empty()) h["x-account-id"] = account;
  return h;
}

}  // namespace

class FilesGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    accounts_dir_ = new TempDir();
    std::ofstream(accounts_dir_->file("accounts.json")) << R"({"accounts":[{"id":"alpha"},{"id":"beta"}]})";
    // 1/1024 MB: the file limit is exactly 1024 bytes.
    proc_ = new CvgProcess({"serve", "--mock", "--port", "0"},
                           {{"GATEWAY_FILES_MAX_MB", "0.0009765625"},
                            {"GATEWAY_ACCOUNTS_FILE", accounts_dir_->file("accounts.json")}});
    port_ = proc_->wait_port();
    ASSERT_NE(port_, 0) << proc_->output();
  }
  static void TearDownTestSuite() {
    delete proc_;
    delete accounts_dir_;
    proc_ = nullptr;
    accounts_dir_ = nullptr;
  }

  static HttpReply upload(const std::string& name, const std::string& data, const std::string& purpose = "assistants",
                          const std::string& account = "alpha") {
    return http(port_, "POST", "/v1/files", form(purpose, "; filename=\"" + name + "\"", data), form_headers(account));
  }
  static std::string upload_id(const std::string& name, const std::string& data,
                               const std::string& purpose = "assistants", const std::string& account = "alpha") {
    auto r = upload(name, data, purpose, account);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(bj::parse(r.body).at("id").as_string());
  }
  static std::vector<std::string> names(const std::string& target, const std::string& account) {
    auto r = http(port_, "GET", target, "", {{"x-account-id", account}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const bj::value list = bj::parse(r.body);
    for (const auto& f : list.at("data").as_array()) out.emplace_back(f.at("filename").as_string());
    return out;
  }
  static bj::value error_of(const HttpReply& r) { return bj::parse(r.body).at("error"); }

  static inline unsigned short port_ = 0;
  static inline CvgProcess* proc_ = nullptr;
  static inline TempDir* accounts_dir_ = nullptr;
};

TEST_F(FilesGateway, UploadAtTheLimitAndOneByteOver) {
  auto ok = upload("limit.bin", std::string(1024, 'x'), "limit-test");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(bj::parse(ok.body).at("bytes"), 1024);

  auto over = upload("over.bin", std::string(1025, 'x'), "limit-test");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body,
            R"({"error":{"message":"File too large: 1025 bytes (max 1024).","type":"invalid_request_error",)"
            R"("param":null,"code":"file_too_large"}})");
  EXPECT_EQ(names("/v1/files?purpose=limit-test", "alpha"), std::vector<std::string>{"limit.bin"});
}

TEST_F(FilesGateway, MalformedUploadsGetAClearEnvelope) {
  auto no_boundary = http(port_, "POST", "/v1/files", form("p", "; filename=\"a\"", "x"),
                          {{"content-type", "multipart/form-data"}});
  EXPECT_EQ(no_boundary.status, 400);
  EXPECT_EQ(error_of(no_boundary).at("message"), "Malformed multipart/form-data body: missing boundary.");
  EXPECT_EQ(error_of(no_boundary).at("code"), "invalid_multipart");

  std::string cut = form("p", "; filename=\"a\"", "x");
  cut.resize(cut.size() - 10);
  auto unterminated = http(port_, "POST", "/v1/files", cut, form_headers());
  EXPECT_EQ(unterminated.status, 400);
  EXPECT_EQ(error_of(unterminated).at("message"), "Malformed multipart/form-data body: unterminated part.");

  auto json = http(port_, "POST", "/v1/files", R"({"file":"x","purpose":"p"})", {{"content-type", "application/json"}});
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(error_of(json).at("message"), "'file' is required (multipart/form-data).");
  EXPECT_EQ(error_of(json).at("param"), "file");
}

TEST_F(FilesGateway, ListingLimitAsTextPurposeAndAccounts) {
  upload_id("one.txt", "1", "listing", "beta");
  upload_id("two.txt", "2", "listing", "beta");
  upload_id("other.txt", "3", "elsewhere", "beta");
  EXPECT_EQ(names("/v1/files?purpose=listing&limit=abc", "beta").size(), 2u);
  EXPECT_EQ(names("/v1/files?purpose=listing&limit=1", "beta").size(), 1u);
  EXPECT_EQ(names("/v1/files?limit=abc", "beta").size(), 3u);
  EXPECT_TRUE(names("/v1/files?purpose=listing", "alpha").empty()) << "beta's files are not alpha's";

  auto r = http(port_, "GET", "/v1/files?purpose=listing&limit=1", "", {{"x-account-id", "beta"}});
  auto body = bj::parse(r.body).as_object();
  EXPECT_EQ(body.at("object"), "list");
  EXPECT_EQ(body.at("has_more"), false);
}

TEST_F(FilesGateway, AnotherAccountsFileReadsLikeAMissingOne) {
  auto fid = upload_id("private.txt", "alpha only", "p", "alpha");
  for (const std::string suffix : {"", "/content"}) {
    auto foreign = http(port_, "GET", "/v1/files/" + fid + suffix, "", {{"x-account-id", "beta"}});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, "{\"error\":{\"message\":\"No such file: " + fid +
                                ".\",\"type\":\"invalid_request_error\",\"param\":null,\"code\":\"not_found\"}}");
  }
  auto mine = http(port_, "GET", "/v1/files/" + fid + "/content", "", {{"x-account-id", "alpha"}});
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, "alpha only");
}

TEST_F(FilesGateway, DownloadHeadersCannotBeInjected) {
  // The extended form smuggles CR LF into the stored name.
  auto r = http(port_, "POST", "/v1/files",
                form("p", "; filename*=UTF-8''evil%0D%0AX-Injected%3A%201%22.txt", "payload"), form_headers());
  ASSERT_EQ(r.status, 200) << r.body;
  auto meta = bj::parse(r.body);
  EXPECT_EQ(meta.at("filename"), "evil\r\nX-Injected: 1\".txt");
  auto dl = http(port_, "GET", "/v1/files/" + std::string(meta.at("id").as_string()) + "/content", "",
                 {{"x-account-id", "alpha"}});
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers.count("x-injected"), 0u);
  EXPECT_EQ(dl.headers["content-disposition"],
            "attachment; filename=\"evil__X-Injected: 1_.txt\"; filename*=UTF-8''evil%0D%0AX-Injected%3A%201%22.txt");
  EXPECT_EQ(dl.body, "payload");
}

TEST_F(FilesGateway, DeleteTwice) {
  auto fid = upload_id("gone.txt", "x");
  auto first = http(port_, "DELETE", "/v1/files/" + fid, "", {{"x-account-id", "alpha"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"id\":\"" + fid + "\",\"object\":\"file\",\"deleted\":true}");
  auto second = http(port_, "DELETE", "/v1/files/" + fid, "", {{"x-account-id", "alpha"}});
  EXPECT_EQ(second.status, 404);
}

TEST_F(FilesGateway, ChatInlinesFilesAndChecksImages) {
  auto fid = upload_id("brief.md", "# Brief\nship it");
  bj::object file_chat{
      {"model", "agent_default"},
      {"messages", bj::array{bj::object{
                       {"role", "user"},
                       {"content", bj::array{bj::object{{"type", "file"}, {"file", bj::object{{"file_id", fid}}}}}}}}}};
  auto r = post_json(port_, "/v1/chat/completions", bj::serialize(file_chat), {{"x-account-id", "alpha"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bj::parse(r.body).at("choices").at(0).at("message").at("content"),
            "[mock:agent_default] [file brief.md]\n# Brief\nship it\n[/file brief.md]");
  auto other = post_json(port_, "/v1/chat/completions", bj::serialize(file_chat), {{"x-account-id", "beta"}});
  EXPECT_EQ(bj::parse(other.body).at("choices").at(0).at("message").at("content").as_string(),
            "[mock:agent_default] [file " + fid + ": not found]");

  auto image_chat = [](const std::string& url) {
    bj::object part{{"type", "image_url"}, {"image_url", bj::object{{"url", url}}}};
    return bj::serialize(bj::object{
        {"model", "agent_default"},
        {"messages", bj::array{bj::object{{"role", "user"}, {"content", bj::array{std::move(part)}}}}}});
  };
  // An 8-byte PNG signature plus one byte, as base64.
  auto png = post_json(port_, "/v1/chat/completions", image_chat("data:image/png;base64,iVBORw0KGgoA"));
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.headers["x-account-id"], "alpha");
  EXPECT_EQ(bj::parse(png.body).at("choices").at(0).at("message").at("content"),
            "[mock:agent_default] [image attached: image/png, ~1 KB]");

  auto svg = post_json(port_, "/v1/chat/completions", image_chat("data:image/svg+xml;base64,PHN2Zy8+"));
  EXPECT_EQ(svg.status, 415);
  EXPECT_EQ(error_of(svg).at("param"), "messages");
  EXPECT_EQ(error_of(svg).at("code"), "unsupported_media_type");

  // The file limit (1024 bytes here) is also the per-image cap.
  const std::string big = "iVBORw0KGgo" + std::string(1401, 'A');  // 1412 characters: 1059 bytes
  auto too_big = post_json(port_, "/v1/chat/completions", image_chat("data:image/png;base64," + big));
  EXPECT_EQ(too_big.status, 413) << too_big.body;
  EXPECT_EQ(error_of(too_big).at("message"), "image exceeds per-image cap (1059 > 1024 bytes)");
}

// Names and purposes that are not UTF-8 are stored as valid text on either
// engine (PostgreSQL refuses other bytes in a text column).
class FilesOnEngines : public MockOnEngine {};

TEST_P(FilesOnEngines, ANameOrPurposeThatIsNotUtf8IsKeptAsValidText) {
  for (const std::string& disposition :
       {std::string("; filename=\"raw\xff\xfe.txt\""), std::string("; filename*=UTF-8''pct%FF.txt")}) {
    auto r = http(port_, "POST", "/v1/files", form("p\xff", disposition, "payload"), form_headers());
    ASSERT_EQ(r.status, 200) << r.body << gateway_->output();
    const bj::value meta = bj::parse(r.body);
    EXPECT_NE(std::string(meta.at("filename").as_string()).find("\xEF\xBF\xBD"), std::string::npos) << r.body;
    EXPECT_EQ(meta.at("purpose"), "p\xEF\xBF\xBD");
    auto listed = http(port_, "GET", "/v1/files/" + std::string(meta.at("id").as_string()), "", {});
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(bj::parse(listed.body).at("filename"), meta.at("filename"));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FilesOnEngines, ::testing::ValuesIn(kStateEngines), engine_label);
