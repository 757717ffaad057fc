"""Firmware volume, FFS file and dependency expression handling for the platform image."""


class ImageError(Exception):
    """An input the tool refuses, with the reason in words."""
