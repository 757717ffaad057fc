# The image's flash budget: the suite fails when build/firmware/Quorvel.efi grows past it.
# Included by tools/ImageCheck/CMakeLists.txt, which finds Python and defines image_dir.
# tools/Benchmarks/image-sizes.py shows where the bytes go when this fails.
set(QUORVEL_IMAGE_BUDGET_BYTES 8192)
# What one driver may add to the firmware's compressed flash region (its FFS file, settings
# section included, in OVMF's LZMA stream).
set(QUORVEL_COMPRESSED_BUDGET_BYTES 4096)
add_test(NAME ImageFitsItsFlashBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check-image.py
                 ${image_dir}/Quorvel.efi ${image_dir}/Quorvel.map 11 DriverImageEntry
                 --max-bytes ${QUORVEL_IMAGE_BUDGET_BYTES})
set_tests_properties(ImageFitsItsFlashBudget PROPERTIES LABELS image)
# The formatter's code and its status-name table, the largest piece of every board's image.
set(QUORVEL_FORMATTER_BUDGET_BYTES 1536)
add_test(NAME FormatterFitsItsBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/Benchmarks/image-sizes.py
                 ${image_dir}/Quorvel.efi ${image_dir}/Quorvel.map
                 --max-formatter ${QUORVEL_FORMATTER_BUDGET_BYTES})
set_tests_properties(FormatterFitsItsBudget PROPERTIES LABELS image
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# Every board of Boards/ (listed when the test runs, so a new board needs no edit here): its
# image build/firmware/boards/NAME/Quorvel.efi, loaded and in the file, within the image budget,
# and its Quorvel.ffs within the compressed budget (skipped where the stock OVMF image is
# missing). A board file without an image fails, naming the board.
add_test(NAME BoardImagesFitTheImageBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check-boards.py
                 ${CMAKE_SOURCE_DIR}/Boards ${image_dir}
                 --max-loaded ${QUORVEL_IMAGE_BUDGET_BYTES})
add_test(NAME BoardImagesFitTheCompressedBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check-boards.py
                 ${CMAKE_SOURCE_DIR}/Boards ${image_dir} --max-loaded 0
                 --stock /usr/share/OVMF/OVMF_CODE_4M.fd
                 --max-added ${QUORVEL_COMPRESSED_BUDGET_BYTES})
set_tests_properties(BoardImagesFitTheImageBudget BoardImagesFitTheCompressedBudget PROPERTIES
                     LABELS image SKIP_RETURN_CODE 77 TIMEOUT 120
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# The board check itself, on small folders made by the test: a missing image and each budget.
add_test(NAME BoardImageCheckNamesTheBoard
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_check_boards.py)
set_tests_properties(BoardImageCheckNamesTheBoard PROPERTIES LABELS "image;unit"
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
