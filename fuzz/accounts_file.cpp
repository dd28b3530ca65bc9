// The accounts file: a list of accounts, or an object with an "accounts" list.
#include "fuzz_util.hpp"
#include "upstream/account_pool.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_scratch(fuzz::as_text(data, size));
  Settings settings;
  settings.accounts_file = fuzz::scratch_path();
  try {
    upstream::AccountPool pool(settings);
    CVG_FUZZ_CHECK(!pool.ids().empty());
    CVG_FUZZ_CHECK(pool.has(pool.default_id()));
    for (const auto& a : pool.accounts())
      for (const auto& key : a.api_keys) CVG_FUZZ_CHECK(pool.has(pool.resolve("", key)));
    (void)pool.resolve("nobody", "sk-none");
  } catch (const upstream::AccountsFileError&) {
  }
  return 0;
}
