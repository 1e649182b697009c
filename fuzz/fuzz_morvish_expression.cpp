// Template expressions come from template files: parsing and evaluating any text must end
// in a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/morvish/context.h"
#include "ui/morvish/expression.h"
#include "ui/morvish/template.h"

using namespace vantrel::morvish;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static ContextPtr ctx = Context::make({{"name", "ann"},
                                         {"n", 3},
                                         {"rows", List{Record{{"include", true}}, Context::make({{"k", 1}})}},
                                         {"f", Function([](const std::vector<Value>& a) -> Value {
                                            return a.empty() ? Value() : a[0];
                                          })}});
  try {
    ctx->eval(text);
  } catch (const std::exception&) {
  }
  // The same bytes as a template.
  try {
    parse_template(text);
  } catch (const TemplateSyntaxError&) {
  }
  return 0;
}
