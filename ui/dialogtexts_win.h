// Sets the texts and fonts of a dialog's controls from a text table.
#pragma once
#include <vector>

#include "foundation/win.h"
#include "ui/dialogtexts.h"

namespace ui {

class IAppHost;
class GUIRes;

void ApplyDialogTexts(HWND dialog, const std::vector<DialogText>& texts, IAppHost& host, const DialogValues& values,
                      const GUIRes& resources);

}  // namespace ui
