# The collectable for a prometheus-cpp registry is checked against prometheus-cpp's own serializer.
find_package(prometheus-cpp CONFIG REQUIRED)
fm_test(bus_test LINKS prometheus-cpp::core)
