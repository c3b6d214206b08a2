/* Options of the packet engine's lwIP: one thread (an event loop) and no OS layer, heap
 * allocation instead of fixed pools (thousands of flows), and TCP windows large enough for
 * fast local links (window scaling, selective acknowledgement of out-of-order data). The
 * MSS a connection announces follows the device MTU. */
#ifndef TRELM_LWIPOPTS_H
#define TRELM_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_RAW 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_STATS 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
/* The pools come from the heap, so their counts below cap nothing: every allocation of the
 * stack is counted against the engine's memory ceiling instead (tun/stack_memory.cpp). */
#include <stddef.h>
void *trelm_lwip_malloc(size_t size);
void *trelm_lwip_calloc(size_t count, size_t size);
void trelm_lwip_free(void *payload);
#define mem_clib_malloc trelm_lwip_malloc
#define mem_clib_calloc trelm_lwip_calloc
#define mem_clib_free trelm_lwip_free
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 65535
#define MEMP_NUM_TCP_PCB_LISTEN 65535
#define MEMP_NUM_UDP_PCB 65535
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_REASSDATA 64
#define PBUF_POOL_SIZE 1024

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 0
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 1
/* 64-bit pointers do not fit the reassembly helper into the fragment header. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_UDP 1
#define LWIP_TCP 1

/* The netif's address is rewritten to each packet's destination; nothing may react. */
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* Only a ceiling: the MSS announced is the device MTU less the IP and TCP headers. lwIP's
 * build-time checks assume 16-bit windows and refuse an MSS this large; with the scaled
 * windows below they do not apply. */
#define TCP_MSS (65535 - 40)
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
/* What an upload may have on its way upstream, as TCP_SND_BUF below is for a download: the
 * window must cover the time from the application's send to the engine's update, which
 * includes the loop, the device and the upstream write, or a fast single stream waits on
 * it. A window of 1 MB needs a scale of 5 (16 bits shifted by 4 stop just short of it). */
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
/* What a download may have on its way to the application: the engine reads upstream only
 * while it has room here, so on a busy machine a smaller buffer runs dry whenever the loop
 * or the application is late, and the proxy behind stalls with it. Held only while in
 * flight; the stack's memory ceiling bounds all flows together. */
#define TCP_SND_BUF (1024 * 1024)
/* Segments queued per connection: enough for a full send buffer of 1460-byte segments. */
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / 1460)
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OOSEQ_MAX_BYTES (1024 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 1024
#define LWIP_TCP_TIMESTAMPS 0
/* No per-port backlog (it is 8 bits wide): the engine caps handshakes across all ports. */
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_OVERSIZE 1460
/* The peer is the local system, a link away: a closed connection lingers (TIME-WAIT, or
 * LAST-ACK waiting for its final acknowledgement) for seconds, not minutes, so thousands of
 * short connections neither pile up in memory nor lengthen the stack's connection lists. */
#define TCP_MSL 2000UL

/* Every packet on the device was made by the local system: none is checked on input (with
 * the system's offloads their TCP and UDP checksums are not even filled in). Which
 * checksums are generated is chosen per interface at run time: an offloading device fills
 * in those of TCP itself. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_CHECKSUM_ON_COPY 0

#endif
