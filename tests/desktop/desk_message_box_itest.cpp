// link: pordavix_platform_message_box
// The message box as a real GTK dialog in Xvfb: its caption, text, icon and buttons, and the
// answer of each button and of closing it (the answer that tests inject instead is in
// desk_message_box_answer_test.cpp, built only with the test switches).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "platform/system/message_box.hpp"
#include "support/shell_display.hpp"

namespace pordavix::platform {
namespace {

// Runs `act` on the box once it is shown (from inside the box's own loop), then returns the
// box's answer.
int answer_box(std::string_view text, std::uint32_t type, std::function<void(GtkDialog*)> act) {
  struct Pending {
    std::function<void(GtkDialog*)> act;
  } pending{std::move(act)};
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkDialog* dialog = nullptr;
        for (GList* w = windows; w != nullptr; w = w->next)
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            dialog = GTK_DIALOG(w->data);
        g_list_free(windows);
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        p->act(dialog);
        return G_SOURCE_REMOVE;
      },
      &pending);
  return message_box(text, "Pordavix", type);
}

// The label of the button that gives this answer ("" when there is none).
std::string button_label(GtkDialog* dialog, int answer) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, answer);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

TEST(DeskMessageBox, RetryCancelWarningAnsweredByEachButton) {
  const std::string text = "첫 줄\n\n오류 코드: PX-WIN-ABNORMAL-EXIT";
  constexpr std::uint32_t kType = MB_RETRYCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL;
  const int retry = answer_box(text, kType, [&](GtkDialog* d) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Pordavix");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
    EXPECT_TRUE(gtk_window_get_deletable(GTK_WINDOW(d)));
    GtkMessageType icon = GTK_MESSAGE_OTHER;
    gchar* shown = nullptr;
    g_object_get(d, "message-type", &icon, "text", &shown, nullptr);
    EXPECT_EQ(icon, GTK_MESSAGE_WARNING);
    EXPECT_EQ(std::string(shown), text);
    g_free(shown);
    EXPECT_EQ(button_label(d, IDRETRY), "_Retry");
    EXPECT_EQ(button_label(d, IDCANCEL), "_Cancel");
    EXPECT_EQ(button_label(d, IDOK), "");
    gtk_dialog_response(d, IDRETRY);
  });
  EXPECT_EQ(retry, IDRETRY);
  EXPECT_EQ(answer_box(text, kType, [](GtkDialog* d) { gtk_dialog_response(d, IDCANCEL); }), IDCANCEL);
  // Closing the box is Cancel.
  EXPECT_EQ(answer_box(text, kType, [](GtkDialog* d) { gtk_window_close(GTK_WINDOW(d)); }), IDCANCEL);
}

TEST(DeskMessageBox, ABoxWithoutCancelCannotBeClosed) {
  const int answer = answer_box("?", MB_YESNO | MB_ICONQUESTION, [](GtkDialog* d) {
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(d)));
    gtk_window_close(GTK_WINDOW(d));  // ignored: the box comes back and waits for a button
    g_timeout_add(
        50,
        [](gpointer dialog) -> gboolean {
          EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
          gtk_dialog_response(GTK_DIALOG(dialog), IDNO);
          return G_SOURCE_REMOVE;
        },
        d);
  });
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(message_box("?", "Pordavix", 0x7), 0) << "an unknown button set shows nothing";
}

int run_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace
}  // namespace pordavix::platform

int main(int argc, char** argv) {
  return pordavix::desktop::test_support::run_with_display(argc, argv, pordavix::platform::run_tests);
}
