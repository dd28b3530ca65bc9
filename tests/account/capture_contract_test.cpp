// The recorder's contract: what is kept of a request and its answer, what is
// elided, how exchanges are classified and summarised.
#include "account/capture_contract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cvg;
using namespace cvg::account;

const std::string kOrigin = "https://app.example.test";

json::object headers(std::initializer_list<std::pair<const char*, const char*>> h) {
  json::object o;
  for (auto& [k, v] : h) o[k] = v;
  return o;
}

browser::ResponseInfo response(std::string method, std::string url, std::optional<std::string> req_body = std::nullopt,
                               std::string req_type = "", std::optional<std::string> resp_body = std::nullopt,
                               int status = 200) {
  browser::ResponseInfo r;
  r.ts = 1700000000.25;
  r.method = std::move(method);
  r.url = std::move(url);
  r.request_headers = headers({{"Cookie", "__Host-corvantis_session=sekrit-cookie"},
                               {"Authorization", "Bearer sekrit-token"},
                               {"X-Csrf-Token", "sekrit-csrf"}});
  if (!req_type.empty()) r.request_headers["Content-Type"] = req_type;
  r.status = status;
  r.response_headers = headers({{"set-cookie", "sid=sekrit-set-cookie; Path=/"}, {"content-type", "application/json"}});
  r.request_body = [req_body] { return req_body; };
  r.response_body = [resp_body] { return resp_body; };
  return r;
}

TEST(CaptureRedaction, JsonValuesByTheirShape) {
  const std::string b64_300(300, 'Q');
  const std::string b64_256(256, 'Q');
  const std::string data_65 = "data:image/png;base64," + std::string(65 - 22, 'A');
  const std::string data_64 = "data:image/png;base64," + std::string(64 - 22, 'A');
  const std::string prose_300 = std::string(299, 'a') + " ";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {b64_300, "<elided blob, 300 chars>"},
      {b64_256, b64_256},
      {std::string(257, 'x') + "+/=_,:;-", "<elided blob, 265 chars>"},
      {data_65, "<data:image/png;base64 elided, 65 chars>"},
      {data_64, data_64},
      {"data:" + std::string(70, 'z'), "<data:" + std::string(70, 'z') + " elided, 75 chars>"},  // no comma: all of it
      {prose_300, prose_300},  // a blank is not a blob character
      {std::string(300, 'A') + "\xC3\xA9", std::string(300, 'A') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    json::object in;
    in["v"] = c.in;
    in["n"] = 5;
    in["list"] = json::array{json::value(c.in), nullptr, true};
    json::value out = redact_json(in);
    EXPECT_EQ(out.at("v").as_string(), c.out) << c.in.substr(0, 40);
    EXPECT_EQ(out.at("list").at(0).as_string(), c.out);
    EXPECT_EQ(json::dump(out.at("n")), "5");
    EXPECT_TRUE(out.at("list").at(1).is_null());
  }
}

TEST(CaptureRedaction, BodiesByContentType) {
  EXPECT_TRUE(redact_body(std::nullopt, "application/json").is_null());

  // JSON is redacted and written back with spaced separators, non-ASCII kept.
  EXPECT_EQ(redact_body(std::string(R"({"content":"ping ảnh","blob":")") + std::string(300, 'Q') + "\"}", "application/json")
                .as_string(),
            R"({"content": "ping ảnh", "blob": "<elided blob, 300 chars>"})");
  // Text that looks like JSON is parsed whatever its type says.
  EXPECT_EQ(redact_body(std::string(R"([1,{"a":2}])"), "text/plain").as_string(), R"([1, {"a": 2}])");
  // Unparsable JSON is kept as text.
  EXPECT_EQ(redact_body(std::string("{not json"), "application/json").as_string(), "{not json");

  // Redacted JSON longer than the cap is cut without a marker.
  json::array many;
  for (int i = 0; i < 2000; ++i) many.push_back(json::value("abcdef"));
  std::string big = json::dump(many);
  std::string cut = std::string(redact_body(big, "application/json").as_string());
  EXPECT_EQ(cut.size(), 8192u);
  EXPECT_EQ(cut.find("truncated"), std::string::npos);

  // Plain text longer than the cap is cut and marked with its full length.
  std::string text = std::string(redact_body(std::string(10000, 'z'), "text/plain").as_string());
  EXPECT_EQ(text, std::string(8192, 'z') + "… <truncated, 10000 chars total>");
  EXPECT_EQ(redact_body(std::string(8192, 'z'), "text/plain").as_string(), std::string(8192, 'z'));
  // Characters, not bytes, are counted.
  std::string accents;
  for (int i = 0; i < 8193; ++i) accents += "é";
  std::string marked = std::string(redact_body(accents, "text/plain").as_string());
  EXPECT_TRUE(marked.ends_with("… <truncated, 8193 chars total>")) << marked.substr(marked.size() - 40);
  // Bytes that are not UTF-8 are replaced, not passed on.
  EXPECT_EQ(redact_body(std::string("a\xFF" "b"), "text/plain").as_string(), "a\xEF\xBF\xBD" "b");
}

TEST(CaptureRedaction, MultipartIsSummarisedNeverKept) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cat.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG-SECRET-BYTES\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nattachment\r\n--XyZ--\r\n";
  json::value s = redact_body(body, "Multipart/Form-Data; boundary=XyZ");
  EXPECT_EQ(json::dump(s),
            R"({"kind":"multipart","content_type":"Multipart/Form-Data; boundary=XyZ","bytes":)" +
                std::to_string(body.size()) + R"(,"fields":["file","cat.png","purpose"],"filenames":["cat.png"]})");
  EXPECT_EQ(json::dump(s).find("SECRET"), std::string::npos);

  // Values of more than 80 (names) or 120 (file names) bytes are skipped; at most 20 and 10 are kept.
  std::string many;
  for (int i = 0; i < 25; ++i) many += "name=\"f" + std::to_string(i) + "\" filename=\"" + std::string(121, 'n') + "\" ";
  json::value m = redact_body(many, type);
  EXPECT_EQ(m.at("fields").as_array().size(), 20u);
  EXPECT_EQ(m.at("fields").at(1).as_string(), "f1");
  EXPECT_TRUE(m.at("filenames").as_array().empty());
}

TEST(CaptureRedaction, SecretsByTheirNameOrShapeAreRedactedAndNamed) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLXBhcnQ";
  struct Case {
    const char* what;
    browser::ResponseInfo response;
    const char* member;
    std::string recorded;
  } cases[] = {
      {"a login body's password",
       response("POST", kOrigin + "/api/login", std::string(R"({"email":"a@b.test","password":"hunter2"})"),
                "application/json"),
       "req_body", "{\"email\": \"a@b.test\", \"password\": \"<redacted>\"}"},
      {"a JWT under any name",
       response("POST", kOrigin + "/api/note", std::string(R"({"note":")" + jwt + "\"}"), "application/json"),
       "req_body", "{\"note\": \"<redacted JWT>\"}"},
      {"an access token in the query", response("GET", kOrigin + "/api/files/f1?access_token=abc123&inline=1"), "query",
       "access_token=<redacted>&inline=1"},
      {"a refresh token in a form body",
       response("POST", kOrigin + "/api/oauth/token", std::string("grant_type=refresh_token&refresh_token=r-123"),
                "application/x-www-form-urlencoded"),
       "req_body", "grant_type=refresh_token&refresh_token=<redacted>"},
      {"an access token in an answer, counts kept",
       response("POST", kOrigin + "/api/session", std::nullopt, "", std::string(R"({"access_token":"t-1","max_tokens":5})")),
       "resp_body", "{\"access_token\": \"<redacted>\", \"max_tokens\": 5}"},
  };
  json::array records;
  for (auto& c : cases) {
    auto rec = record_of(c.response, kOrigin);
    ASSERT_TRUE(rec) << c.what;
    EXPECT_EQ(rec->at(c.member).as_string(), c.recorded) << c.what;
    for (const char* secret : {"hunter2", "abc123", "r-123", "t-1", "eyJ"})
      EXPECT_EQ(json::dump(*rec).find(secret), std::string::npos) << c.what << ": " << secret;
    records.push_back(std::move(*rec));
  }
  const json::object contract = assemble_contract(1, kOrigin, std::move(records));
  EXPECT_EQ(redacted_names(contract),
            (std::vector<std::string>{"JWT", "access_token", "password", "refresh_token"}));
}

TEST(CaptureRecords, OnlyPlatformApiCallsWithoutHeaders) {
  // Other hosts and paths without /api/ are not recorded.
  EXPECT_FALSE(record_of(response("GET", "https://cdn.example.test/api/x"), kOrigin));
  EXPECT_FALSE(record_of(response("GET", kOrigin + "/static/app.js"), kOrigin));

  auto rec = record_of(response("POST", kOrigin + "/api/threads/t1/messages?draft=1&x=?y",
                                std::string(R"({"content":"hi"})"), "application/json",
                                std::string(R"({"id":"msg_0123456789"})"), 201),
                       kOrigin);
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *rec) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "method", "path", "query", "req_content_type", "req_body", "status",
                                            "resp_content_type", "resp_body"}));
  EXPECT_EQ(rec->at("path").as_string(), "/api/threads/t1/messages");
  EXPECT_EQ(rec->at("query").as_string(), "draft=1&x=?y");
  EXPECT_EQ(rec->at("req_content_type").as_string(), "application/json");
  EXPECT_EQ(rec->at("resp_content_type").as_string(), "application/json");
  EXPECT_EQ(rec->at("status").as_int64(), 201);
  EXPECT_DOUBLE_EQ(rec->at("ts").as_double(), 1700000000.25);
  const std::string all = json::dump(*rec);
  for (const char* secret : {"sekrit", "Cookie", "cookie", "Authorization", "Csrf"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;

  // Bodies that cannot be read count as none; a body getter that fails does too.
  auto bare = response("GET", kOrigin + "/api/me");
  bare.response_body = []() -> std::optional<std::string> { throw std::runtime_error("gone"); };
  auto none = record_of(bare, kOrigin);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->at("req_body").is_null());
  EXPECT_TRUE(none->at("resp_body").is_null());
  EXPECT_EQ(none->at("query").as_string(), "");
}

json::object rec(const std::string& method, const std::string& path, json::value req_body, json::value resp_body = nullptr) {
  json::object r;
  r["ts"] = 1.0;
  r["method"] = method;
  r["path"] = path;
  r["query"] = "";
  r["req_content_type"] = "";
  r["req_body"] = std::move(req_body);
  r["status"] = 200;
  r["resp_content_type"] = "";
  r["resp_body"] = std::move(resp_body);
  return r;
}

TEST(CaptureIds, FoundInTextAnswersOnly) {
  struct Case {
    json::value body;
    std::vector<std::string> ids;
  } cases[] = {
      {json::value(R"({"id": "upl_12345", "fileId" :"f-123456789", "other":"zzzzzzzzzz"})"), {"upl_12345", "f-123456789"}},
      {json::value(R"({"id":"short","key":"k2345678","uploadId":")" + std::string(65, 'u') + "\"}"), {"k2345678"}},
      {json::value(R"({"uid":"abcdefghij","attachmentId":"att_000001","file_id":"fid_000001"})"), {"att_000001", "fid_000001"}},
      {json::value(nullptr), {}},
      {json::value(json::object{{"id", "upl_12345"}}), {}},  // a multipart summary or other object
  };
  for (const auto& c : cases) EXPECT_EQ(find_ids(c.body), c.ids) << json::dump(c.body);
}

TEST(CaptureClassification, UploadsSendsAndTheirLinks) {
  json::object multipart;
  multipart["kind"] = "multipart";
  multipart["fields"] = json::array{json::value("file"), json::value("cat.png")};
  multipart["filenames"] = json::array{json::value("cat.png")};
  json::array records{
      rec("POST", "/api/uploads", json::value(R"({"name":"cat.png"})"), json::value(R"({"id":"upl_abcdef"})")),  // 0
      rec("GET", "/api/files", nullptr),                                                                          // 1
      rec("PUT", "/api/v1/Media/raw", multipart, json::value(R"({"key":"k_shared_1","id":"upl_abcdef"})")),      // 2
      rec("POST", "/api/threads/t/messages", json::value(R"({"attachments":["k_shared_1","upl_abcdef"]})")),     // 3
      rec("POST", "/api/profile", json::value(R"({"theme":"dark"})")),                                            // 4
      rec("PATCH", "/api/threads/t", json::value(R"({"prompt":"hello"})")),                                       // 5
      rec("POST", "/api/filesystem/list", nullptr),                                                               // 6
      rec("DELETE", "/api/uploads/upl_abcdef", json::value("upl_abcdef")),                                        // 7
      rec("POST", "/api/blobstore", json::value("{}")),                                                           // 8
  };
  json::object c = classify_records(records);
  EXPECT_EQ(json::dump(c.at("upload_candidates")), "[0,2]");
  EXPECT_EQ(json::dump(c.at("send_candidates")),
            R"([{"index":3,"linked_upload_ids":["upl_abcdef","k_shared_1"],"linked_upload_records":[0,2]},)"
            R"({"index":5,"linked_upload_ids":[],"linked_upload_records":[]}])");
  EXPECT_EQ(json::dump(c.at("other")), "[1,4,6,7,8]");

  json::object contract = assemble_contract(1700000000, kOrigin, records);
  std::vector<std::string> keys;
  for (const auto& [k, v] : contract) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"captured_at", "issuer", "note", "records", "classification"}));
  EXPECT_EQ(contract.at("note").as_string(), "cookie/authorization headers were NEVER recorded; blobs elided");
  EXPECT_EQ(summarize(contract),
            "records: 9 /api/ calls\n"
            "[UPLOAD?] #0 POST /api/uploads → 200\n"
            "[UPLOAD?] #2 PUT /api/v1/Media/raw → 200 fields=['file', 'cat.png'] files=['cat.png']\n"
            "[SEND?]   #3 POST /api/threads/t/messages → 200 (links upload #[0, 2])\n"
            "[SEND?]   #5 PATCH /api/threads/t → 200");
}

TEST(CaptureClassification, UploadWithTenCharacterIdLinksItsSend) {
  json::array records{
      rec("POST", "/api/chat/uploads", json::value("{}"), json::value(R"({"id": "0123456789"})")),
      rec("POST", "/api/chat/send", json::value(R"({"ref":"0123456789"})")),
  };
  json::object c = classify_records(records);
  EXPECT_EQ(json::dump(c.at("upload_candidates")), "[0]");
  EXPECT_EQ(json::dump(c.at("send_candidates")),
            R"([{"index":1,"linked_upload_ids":["0123456789"],"linked_upload_records":[0]}])");
  EXPECT_EQ(json::dump(c.at("other")), "[]");

  EXPECT_EQ(summarize(assemble_contract(1, kOrigin, json::array{rec("GET", "/api/me", nullptr)})),
            "records: 1 /api/ calls\n(no candidates matched — inspect `records` in the contract file)");
}

}  // namespace
