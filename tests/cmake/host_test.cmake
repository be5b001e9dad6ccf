fm_test(host_test LINKS SQLite::SQLite3)
