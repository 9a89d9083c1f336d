/*
 * Turns a ManifestRule element into a rule object that tests one manifest setting against its
 * trigger set. When the rule fires, it passes its target and filter to
 * ProductManifest::ApplyRewrite, as kRewriteSetting for the base class or kRewriteInstallerUri for
 * ManifestURIRule.
 */
#include "config/manifest_rule.h"

#include "config/product_manifest.h"
#include "config/xml.h"

namespace {

std::wstring ChildText(const XmlNode& element, const wchar_t* name) {
  const std::wstring* value = element.ChildValue(name);
  return value ? *value : std::wstring();
}

}  // namespace

std::unique_ptr<ManifestRule> ManifestRule::CreateRule(const XmlNode& element) {
  try {
    const XmlNode* trigger = element.FindChild(L"Trigger");
    if (!trigger) return nullptr;
    std::unique_ptr<ManifestRule> rule;
    if (ChildText(element, L"RuleTarget") == L"URI") {
      rule = std::make_unique<ManifestURIRule>();
    } else {
      rule = std::make_unique<ManifestRule>();
    }
    rule->inputKey = ChildText(element, L"RuleInput");
    rule->target = ChildText(element, L"RuleTarget");
    rule->filter = ChildText(element, L"RuleFilter");
    // Only the exact text "True" inverts; "true", "False" or an absent element leave the rule
    // firing on a match.
    rule->matchWhenTriggered = ChildText(element, L"RuleInvertMatch") != L"True";
    // Every child of Trigger counts, whatever its name, and repeated values collapse in the set.
    for (const XmlNode* option : trigger->Children()) rule->triggers.insert(option->value);
    return rule;
  } catch (...) {
    return nullptr;  // a rule that cannot be read is skipped
  }
}

bool ManifestRule::Fires(const ProductManifest& manifest) const {
  // An absent input key reads as empty text, so it matches only an empty trigger value.
  const bool triggered = triggers.count(manifest.GetSetting(inputKey)) != 0;
  return triggered == matchWhenTriggered;
}

void ManifestRule::Apply(ProductManifest& manifest) {
  if (Fires(manifest)) manifest.ApplyRewrite(kRewriteSetting, target, filter);
}

void ManifestURIRule::Apply(ProductManifest& manifest) {
  if (Fires(manifest)) manifest.ApplyRewrite(kRewriteInstallerUri, target, filter);
}
