// Rules that let the product manifest adapt itself to the machine: when a
// setting holds (or, inverted, does not hold) one of the trigger values, a
// setting or the installer's download address is rewritten.
#pragma once
#include <memory>
#include <set>
#include <string>

class ProductManifest;
class XmlNode;

class ManifestRule {
 public:
  virtual ~ManifestRule() = default;

  // A ManifestURIRule when the element's RuleTarget is "URI", a settings
  // rule otherwise; null when the element has no Trigger or cannot be read.
  static std::unique_ptr<ManifestRule> CreateRule(const XmlNode& element);

  // Rewrites the target when the rule fires.
  virtual void Apply(ProductManifest& manifest);

  std::wstring inputKey;             // the setting tested
  std::wstring target;               // a settings key, or "URI"
  std::wstring filter;               // the new value; "%s" = the target's value
  std::set<std::wstring> triggers;   // exact, case-sensitive
  bool matchWhenTriggered = true;    // false when RuleInvertMatch is "True"

 protected:
  bool Fires(const ProductManifest& manifest) const;
};

// Rewrites the installer's download address and "InstallerExe".
class ManifestURIRule : public ManifestRule {
 public:
  void Apply(ProductManifest& manifest) override;
};
