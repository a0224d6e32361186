// Keeps the platform library non-empty until its first layer lands.
namespace launcher::detail { void platform_placeholder() {} }
