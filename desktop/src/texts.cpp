/*
 * Holds each UI language's desktop texts in one compile-time table and looks rows up by exact
 * code. At build time, static assertions check three things: that rows line up one to one with
 * kUiLanguageCodes, that both menu labels are non-empty, and that each notice template carries
 * exactly one "{}". A second assertion checks that the fallback language has a row. texts_for
 * returns a reference into that static table, so the views it hands out stay valid for the whole
 * program. fill_placeholder then puts a runtime value into one of the templates.
 */
#include "desktop/src/texts.hpp"

#include <array>
#include <cstddef>

#include "desktop/src/language.hpp"

namespace pordavix::desktop {
namespace {

// In the order of kUiLanguageCodes, one row for each.
constexpr std::array<LanguageTexts, kUiLanguageCodes.size()> kLanguageTexts = {{
    {.code = "en",
     .open_settings = "Open Settings",
     .quit = "Quit",
     .reconnected = "{} reconnected. Remove it in Settings to stop allowing it.",
     .update_ready = "Version {} is ready. Restart Pordavix from Settings > About to finish updating."},
    {.code = "es",
     .open_settings = "Abrir ajustes",
     .quit = "Salir",
     .reconnected = "{} se ha reconectado. Elimínalo en Ajustes para dejar de permitirlo.",
     .update_ready = "La versión {} está lista. Reinicia Pordavix desde Ajustes > Acerca de para completar la actualización."},
    {.code = "pt",
     .open_settings = "Abrir configurações",
     .quit = "Sair",
     .reconnected = "{} se reconectou. Remova-o em Configurações para deixar de permiti-lo.",
     .update_ready = "A versão {} está pronta. Reinicie o Pordavix em Configurações > Sobre para concluir a atualização."},
    {.code = "de",
     .open_settings = "Einstellungen öffnen",
     .quit = "Beenden",
     .reconnected = "{} hat sich wieder verbunden. Entfernen Sie das Gerät in den Einstellungen, um das zu unterbinden.",
     .update_ready = "Version {} ist bereit. Starten Sie Pordavix unter Einstellungen > Über neu, um das Update abzuschließen."},
    {.code = "ja",
     .open_settings = "設定を開く",
     .quit = "終了",
     .reconnected = "{}が再接続しました。許可を取り消すには設定から削除してください。",
     .update_ready = "バージョン{}の準備ができました。設定 > 情報でPordavixを再起動すると更新が完了します。"},
    {.code = "ko",
     .open_settings = "설정 열기",
     .quit = "종료",
     .reconnected = "{}이(가) 다시 연결되었습니다. 허용을 취소하려면 설정에서 기기를 삭제하세요.",
     .update_ready = "버전 {} 준비가 끝났습니다. 설정 > 정보에서 Pordavix을 다시 시작하면 업데이트가 적용됩니다."},
    {.code = "fr",
     .open_settings = "Ouvrir les paramètres",
     .quit = "Quitter",
     .reconnected = "{} s’est reconnecté. Supprimez-le dans les paramètres pour ne plus l’autoriser.",
     .update_ready = "La version {} est prête. Redémarrez Pordavix depuis Paramètres > À propos pour terminer la mise à jour."},
    {.code = "zh",
     .open_settings = "打开设置",
     .quit = "退出",
     .reconnected = "{} 已重新连接。若要撤销访问权限，请在设置中移除该设备。",
     .update_ready = "版本 {} 已就绪。请在“设置”>“关于”中重启 Pordavix 以完成更新。"},
    {.code = "hi",
     .open_settings = "सेटिंग खोलें",
     .quit = "बंद करें",
     .reconnected = "{} फिर से कनेक्ट हो गया है। इसकी अनुमति हटाने के लिए इसे सेटिंग में हटाएँ।",
     .update_ready = "संस्करण {} तैयार है। अपडेट पूरा करने के लिए सेटिंग > परिचय में Pordavix को फिर से शुरू करें।"},
    {.code = "id",
     .open_settings = "Buka Pengaturan",
     .quit = "Keluar",
     .reconnected = "{} terhubung kembali. Hapus perangkat ini di Pengaturan untuk mencabut izinnya.",
     .update_ready = "Versi {} siap. Mulai ulang Pordavix melalui Pengaturan > Tentang untuk menyelesaikan pembaruan."},
    {.code = "ar",
     .open_settings = "فتح الإعدادات",
     .quit = "خروج",
     .reconnected = "أُعيد اتصال {}. لإلغاء السماح له، احذفه من الإعدادات.",
     .update_ready = "الإصدار {} جاهز. أعد تشغيل Pordavix من الإعدادات > حول لإكمال التحديث."},
    {.code = "it",
     .open_settings = "Apri Impostazioni",
     .quit = "Esci",
     .reconnected = "{} si è riconnesso. Rimuovilo in Impostazioni per revocare l'accesso.",
     .update_ready = "La versione {} è pronta. Riavvia Pordavix da Impostazioni > Informazioni per completare l'aggiornamento."},
    {.code = "ru",
     .open_settings = "Открыть настройки",
     .quit = "Выход",
     .reconnected = "{} снова подключилось. Чтобы запретить ему доступ, удалите устройство в настройках.",
     .update_ready = "Версия {} готова. Перезапустите Pordavix в разделе «Настройки» > «О программе», чтобы завершить обновление."},
    {.code = "tr",
     .open_settings = "Ayarları Aç",
     .quit = "Çıkış",
     .reconnected = "{} yeniden bağlandı. Erişimini kaldırmak için Ayarlar'dan silin.",
     .update_ready = "Sürüm {} hazır. Güncellemeyi tamamlamak için Ayarlar > Hakkında bölümünden Pordavix'u yeniden başlatın."},
    {.code = "th",
     .open_settings = "เปิดการตั้งค่า",
     .quit = "ออก",
     .reconnected = "{} เชื่อมต่ออีกครั้งแล้ว หากไม่ต้องการอนุญาตอีก ให้ลบอุปกรณ์นี้ในการตั้งค่า",
     .update_ready = "เวอร์ชัน {} พร้อมแล้ว รีสตาร์ต Pordavix จาก การตั้งค่า > เกี่ยวกับ เพื่ออัปเดตให้เสร็จ"},
    {.code = "vi",
     .open_settings = "Mở Cài đặt",
     .quit = "Thoát",
     .reconnected = "{} đã kết nối lại. Xóa thiết bị trong Cài đặt để thu hồi quyền truy cập.",
     .update_ready = "Phiên bản {} đã sẵn sàng. Khởi động lại Pordavix trong Cài đặt > Giới thiệu để hoàn tất cập nhật."},
    {.code = "pl",
     .open_settings = "Otwórz ustawienia",
     .quit = "Zakończ",
     .reconnected = "{} połączył się ponownie. Usuń to urządzenie w Ustawieniach, aby cofnąć zgodę.",
     .update_ready = "Wersja {} jest gotowa. Uruchom ponownie Pordavix z Ustawienia > Informacje, aby dokończyć aktualizację."},
    {.code = "bn",
     .open_settings = "সেটিংস খুলুন",
     .quit = "প্রস্থান",
     .reconnected = "{} আবার সংযুক্ত হয়েছে। অনুমতি বাতিল করতে সেটিংস থেকে ডিভাইসটি সরিয়ে দিন।",
     .update_ready = "সংস্করণ {} প্রস্তুত। আপডেট সম্পূর্ণ করতে সেটিংস > সম্পর্কে থেকে Pordavix পুনরায় চালু করুন।"},
}};

// True only for exactly one marker: the second search starts two characters past the first match,
// so "{}" passes while "{}{}" and a text without "{}" fail.
constexpr bool holds_one_placeholder(std::string_view text) {
  const auto at = text.find("{}");
  return at != std::string_view::npos && text.find("{}", at + 2) == std::string_view::npos;
}

// A row left out leaves the array's last rows empty; a text left out of a row is empty.
constexpr bool every_language_has_every_text() {
  for (std::size_t i = 0; i < kLanguageTexts.size(); ++i) {
    const auto& t = kLanguageTexts[i];
    // Comparing the code at the same index catches rows that are swapped or shifted, not only rows
    // left out.
    if (t.code != kUiLanguageCodes[i] || t.open_settings.empty() || t.quit.empty()) return false;
    // Exactly one marker is required because fill_placeholder replaces only the first "{}"; a
    // second one would be shown literally.
    if (!holds_one_placeholder(t.reconnected) || !holds_one_placeholder(t.update_ready)) return false;
  }
  return true;
}
// Evaluated by the compiler, so a bad table stops the build instead of showing a blank label or a
// raw marker at run time.
static_assert(every_language_has_every_text(),
              "one row per UI language, in the order of kUiLanguageCodes, with every text (the notices with one \"{}\")");

// Linear scan with exact comparison that returns the table size when nothing matches; e.g.
// row_of("fr") is 6, while row_of("FR") equals the table size.
constexpr std::size_t row_of(std::string_view code) {
  for (std::size_t i = 0; i < kLanguageTexts.size(); ++i)
    if (kLanguageTexts[i].code == code) return i;
  return kLanguageTexts.size();
}
// Computed at compile time, so the assertion below can prove that the fallback code has a row.
constexpr std::size_t kFallbackRow = row_of(kFallbackUiLanguage);
static_assert(kFallbackRow < kLanguageTexts.size(), "the fallback language has a row");

}  // namespace

const LanguageTexts& texts_for(std::string_view code) {
  const auto row = row_of(code);
  // A not-found result (the table size) is swapped for the fallback row, so the index is in range
  // for every code, including an empty one.
  return kLanguageTexts[row < kLanguageTexts.size() ? row : kFallbackRow];
}

// Copies the text around the first "{}" with the value spliced in; e.g. "Version {} is ready."
// with "2.1.0" gives "Version 2.1.0 is ready.".
std::string fill_placeholder(std::string_view text, std::string_view value) {
  const auto at = text.find("{}");
  // A text without a marker comes back unchanged, and the value is dropped rather than appended.
  if (at == std::string_view::npos) return std::string(text);
  std::string filled;
  // The reservation is two bytes more than needed, since the marker is removed, so the three
  // appends do not reallocate.
  filled.reserve(text.size() + value.size());
  filled.append(text.substr(0, at));
  filled.append(value);
  // at + 2 skips the two marker characters; any later "{}" is copied as it is.
  filled.append(text.substr(at + 2));
  return filled;
}

}  // namespace pordavix::desktop
