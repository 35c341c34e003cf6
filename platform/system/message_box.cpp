/*
 * Shows a Windows-style message box through GTK, or answers it at once from a test switch. The low
 * four bits of type pick the button set, the next four the icon. The dialog runs modally until a
 * listed button answers or it is closed, where closing answers Cancel, or OK for a lone OK, and a
 * box without either is run again.
 */
#include "platform/system/message_box.hpp"

#include <gtk/gtk.h>

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/common/glib_ptr.hpp"
#include "platform/system/test_switches.hpp"

namespace pordavix::platform {
namespace {

struct Button {
  const char* label;
  int id;
};

// The buttons of each set, left to right; the first is the default.
std::vector<Button> buttons_of(std::uint32_t type) {
  // MB_YESNO | MB_ICONQUESTION is 0x24; 0x24 & 0xF gives 0x4, Yes and No. Set values 6 to 15 give
  // no buttons, so message_box returns 0.
  switch (type & 0xF) {
    case MB_OK: return {{"_OK", IDOK}};
    case MB_OKCANCEL: return {{"_OK", IDOK}, {"_Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}};
    case MB_YESNOCANCEL: return {{"_Yes", IDYES}, {"_No", IDNO}, {"_Cancel", IDCANCEL}};
    case MB_YESNO: return {{"_Yes", IDYES}, {"_No", IDNO}};
    case MB_RETRYCANCEL: return {{"_Retry", IDRETRY}, {"_Cancel", IDCANCEL}};
    default: return {};
  }
}

GtkMessageType icon_of(std::uint32_t type) {
  // 0x24 & 0xF0 gives 0x20, the question icon.
  switch (type & 0xF0) {
    case MB_ICONERROR: return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION: return GTK_MESSAGE_QUESTION;
    case MB_ICONWARNING: return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
  }
}

// The answer a test gave through the variable, after recording the box.
int injected_answer(std::string_view setting, std::string_view text, std::string_view caption, std::uint32_t type) {
  // The id is the text before the first colon: "6:/tmp/boxes" answers 6 and appends to /tmp/boxes;
  // a non-numeric id such as "abc" or "6x" answers 0.
  const auto colon = setting.find(':');
  const auto id_text = setting.substr(0, colon);
  int id = 0;
  if (auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
      ec != std::errc() || end != id_text.data() + id_text.size())
    id = 0;
  if (colon != std::string_view::npos) {
    std::ofstream out(std::string(setting.substr(colon + 1)), std::ios::app | std::ios::binary);
    const nlohmann::json record = {{"caption", caption}, {"text", text}, {"type", type}};
    // Text that is not valid UTF-8 is replaced rather than making dump throw.
    out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return id;
}

}  // namespace

int message_box(std::string_view text, std::string_view caption, std::uint32_t type) {
  if (const auto setting = test_switch(kMessageBoxTestSwitch)) return injected_answer(*setting, text, caption, type);

  const auto buttons = buttons_of(type);
  if (buttons.empty() || !gtk_init_check(nullptr, nullptr)) return 0;
  // Cancel anywhere in the set, or OK when it stands alone, answers a close; for Yes/No it stays 0
  // and the window gets no close button.
  int close_answer = 0;
  for (const auto& b : buttons)
    if (b.id == IDCANCEL || (buttons.size() == 1 && b.id == IDOK)) close_answer = b.id;

  const std::string text_z(text);
  const std::string caption_z(caption);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, icon_of(type), GTK_BUTTONS_NONE, "%s",
                                             text_z.c_str());
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, caption_z.c_str());
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_deletable(window, close_answer != 0);
  if ((type & MB_SYSTEMMODAL) != 0) gtk_window_set_keep_above(window, TRUE);
  // Labels come from GTK's own catalog, translated, with the underscore marking the mnemonic.
  for (const auto& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", b.label), b.id);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.front().id);

  // Held until the end, even if something destroys the box while it runs.
  GObjectPtr<GtkWidget> held(GTK_WIDGET(g_object_ref(dialog)));
  int answer = 0;
  for (;;) {
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    for (const auto& b : buttons)
      if (b.id == response) answer = response;
    if (answer != 0) break;
    // Closed: a box that cannot be closed keeps asking, unless it is gone.
    if (close_answer != 0 || response == GTK_RESPONSE_NONE) {
      answer = close_answer;
      break;
    }
  }
  gtk_widget_destroy(dialog);
  held.reset();
  while (gtk_events_pending()) gtk_main_iteration();
  return answer;
}

}  // namespace pordavix::platform
