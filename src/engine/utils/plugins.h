#pragma once
// A registry of named built-in plug-ins: name -> factory. The program's own plug-ins
// register themselves (usually through a static Registrar in their source file); nothing is
// loaded at run time.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vantrel::engine::utils {

template <typename Base>
class PluginRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Base>()>;

  // Registers factory under name; a later registration of the same name replaces it.
  void add(const std::string& name, Factory factory) { plugins_[name] = std::move(factory); }
  // The registered plug-ins by name, in name order.
  const std::map<std::string, Factory>& plugins() const { return plugins_; }
  bool contains(const std::string& name) const { return plugins_.count(name) != 0; }
  // A new instance of the named plug-in, or null when unknown.
  std::unique_ptr<Base> create(const std::string& name) const {
    auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : it->second();
  }

 private:
  std::map<std::string, Factory> plugins_;
};

// Registers a factory at static-initialisation time:
//   static Registrar<Action> reg(action_registry(), "backup", [] { return std::make_unique<Backup>(); });
template <typename Base>
struct Registrar {
  Registrar(PluginRegistry<Base>& registry, const std::string& name, typename PluginRegistry<Base>::Factory f) {
    registry.add(name, std::move(f));
  }
};

}  // namespace vantrel::engine::utils
