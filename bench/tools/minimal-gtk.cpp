// The start-up peer: the least a GTK 3 program does to show a 444 x 226 window with one button.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal GTK window");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, 444, 226);
    GtkWidget* button = gtk_button_new_with_label("Button");
    gtk_widget_set_size_request(button, 396, 25);
    gtk_fixed_put(GTK_FIXED(fixed), button, 23, 16);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
