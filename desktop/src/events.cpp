#include "desktop/src/events.hpp"

#include <array>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/tray.hpp"

namespace pordavix::desktop {
namespace {

struct Body {
  std::string_view code;
  std::string_view text;  // "{}" marks the phone's name
};

constexpr std::array<Body, 18> kReconnectedBodies = {{
    {"en", "{} reconnected. Remove it in Settings to stop allowing it."},
    {"es", "{} se ha reconectado. Elimínalo en Ajustes para dejar de permitirlo."},
    {"pt", "{} se reconectou. Remova-o em Configurações para deixar de permiti-lo."},
    {"de", "{} hat sich wieder verbunden. Entfernen Sie das Gerät in den Einstellungen, um das zu unterbinden."},
    {"ja", "{}が再接続しました。許可を取り消すには設定から削除してください。"},
    {"ko", "{}이(가) 다시 연결되었습니다. 허용을 취소하려면 설정에서 기기를 삭제하세요."},
    {"fr", "{} s’est reconnecté. Supprimez-le dans les paramètres pour ne plus l’autoriser."},
    {"zh", "{} 已重新连接。若要撤销访问权限，请在设置中移除该设备。"},
    {"hi", "{} फिर से कनेक्ट हो गया है। इसकी अनुमति हटाने के लिए इसे सेटिंग में हटाएँ।"},
    {"id", "{} terhubung kembali. Hapus perangkat ini di Pengaturan untuk mencabut izinnya."},
    {"ar", "أُعيد اتصال {}. لإلغاء السماح له، احذفه من الإعدادات."},
    {"it", "{} si è riconnesso. Rimuovilo in Impostazioni per revocare l'accesso."},
    {"ru", "{} снова подключилось. Чтобы запретить ему доступ, удалите устройство в настройках."},
    {"tr", "{} yeniden bağlandı. Erişimini kaldırmak için Ayarlar'dan silin."},
    {"th", "{} เชื่อมต่ออีกครั้งแล้ว หากไม่ต้องการอนุญาตอีก ให้ลบอุปกรณ์นี้ในการตั้งค่า"},
    {"vi", "{} đã kết nối lại. Xóa thiết bị trong Cài đặt để thu hồi quyền truy cập."},
    {"pl", "{} połączył się ponownie. Usuń to urządzenie w Ustawieniach, aby cofnąć zgodę."},
    {"bn", "{} আবার সংযুক্ত হয়েছে। অনুমতি বাতিল করতে সেটিংস থেকে ডিভাইসটি সরিয়ে দিন।"},
}};

}  // namespace

std::string agent_event_payload(const core::AgentEvent& event) { return core::agent_event_json(event); }

std::string reconnected_notification_body(std::string_view code, std::string_view device_name) {
  std::string_view text = kReconnectedBodies.front().text;
  for (const auto& b : kReconnectedBodies)
    if (b.code == code) text = b.text;
  // Only the template's placeholder is replaced; braces in the name stay as they are.
  const auto at = text.find("{}");
  std::string body;
  body.reserve(text.size() + device_name.size());
  body.append(text.substr(0, at));
  body.append(device_name);
  body.append(text.substr(at + 2));
  return body;
}

boost::asio::awaitable<void> forward_agent_events(Shell* shell, base::Receiver<core::AgentEvent> events) {
  auto notifier = base::Notifier::make();
  for (;;) {
    auto event = co_await base::async_recv(events, notifier);
    if (!event) co_return;
    (void)shell->emit(kAgentEventName, agent_event_payload(*event));
    if (event->get_if<core::AgentEvent::PairRequested>()) {
      show_settings_window(*shell);
    } else if (const auto* approved = event->get_if<core::AgentEvent::PairAutoApproved>()) {
      const auto code = co_await current_ui_language(*shell);
      (void)shell->show_notification(std::string(kNotificationTitle),
                                     reconnected_notification_body(code, approved->device_name));
    }
  }
}

void spawn_agent_event_forwarder(Shell& shell, base::Receiver<core::AgentEvent> events) {
  base::spawn_detached(shell.runtime().executor(), forward_agent_events(&shell, std::move(events)));
}

}  // namespace pordavix::desktop
