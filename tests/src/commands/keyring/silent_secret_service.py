# Owns the Secret Service's name on the session bus and never answers a call,
# like a keyring daemon that hangs.
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def drop_calls(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        return None
    return message


bus.add_filter(drop_calls)
Gio.bus_own_name_on_connection(
    bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, None, lambda *a: sys.exit(1)
)
GLib.MainLoop().run()
