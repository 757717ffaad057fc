# The image's flash budget: the suite fails when build/firmware/Quorvel.efi grows past it.
# Included by tools/ImageCheck/CMakeLists.txt, which finds Python and defines image_dir.
# tools/Benchmarks/image-sizes.py shows where the bytes go when this fails.
set(QUORVEL_IMAGE_BUDGET_BYTES 8192)
add_test(NAME ImageFitsItsFlashBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check-image.py
                 ${image_dir}/Quorvel.efi ${image_dir}/Quorvel.map 11 DriverImageEntry
                 --max-bytes ${QUORVEL_IMAGE_BUDGET_BYTES})
set_tests_properties(ImageFitsItsFlashBudget PROPERTIES LABELS image)
