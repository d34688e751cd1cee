#include "main/app_main.hpp"
#include "velun/gtk/gtk_backend.hpp"

int main() { return corvella::app_main(velun::make_gtk_backend()); }
